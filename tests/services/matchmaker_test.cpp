/*
 * Tests the matchmaker service against a fake online-services server. Each test scripts the create
 * answer and a status stream, starts a signed-in context and issues commands through the
 * matchmaker entry points. It then checks the requests sent, the lines and matches the listeners
 * heard, the status events, the state machine's transitions and the stored fields. MatchRecorder
 * and ScopedFsmRecorder attach to a service's listener lists when built and detach when destroyed,
 * so each is declared after the service it records. Tests that loop over cases destroy and restart
 * the context for every case, which gives each case a fresh service.
 */
#include "vorda_sdk/services/matchmaker.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "services/services_fixture.h"
#include "support/fake_matchmaking.h"
#include "vorda_sdk/core/online_services.h"
#include "vorda_sdk/core/service_entry_points.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FakeOnlineServices;
using ravo::test::kMatchRequestsPath;
using ravo::test::MatchStatusPath;
using ravo::test::MatchStatusStream;

// The keys are deliberately not in sorted order: the first test expects the sent body as
// {"mode":"duel","players":2}, so the create re-serializes the request instead of forwarding the
// text.
constexpr const char* kRequest = R"({"players":2,"mode":"duel"})";
// The slash and the space force the status path to percent-encode the id; kEncodedId below is that
// encoding, and it is the path the fake is scripted under.
constexpr const char* kId = "q/7 a";
constexpr const char* kEncodedId = "q%2F7%20a";

// One stream line holding only result.status, dumped as compact JSON, for example
// {"result":{"status":"queried"}}.
std::string Line(const char* status) { return json{{"result", {{"status", status}}}}.dump(); }

std::string MatchedLine() {
  // Three ports go out, but the first test expects two to come back, {"game",7777} and {"",7778}:
  // an entry without "port" is dropped and an entry without "name" keeps an empty name.
  const json ports = json::array({{{"name", "game"}, {"port", 7777}},
                                  {{"name", "voice"}},  // no "port": skipped
                                  {{"port", 7778}}});   // no "name": an empty one
  return json{{"result", {{"status", "matched"}, {"game_server_assignment", {{"address", "10.0.0.7"}, {"ports", ports}}}}}}
      .dump();
}

// An error line; its code and message are expected in the match's errorCode and errorMessage, and
// it fails the status command.
std::string ErrorLine(int code, const char* message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// What the listeners of one matchmaker heard, copied out. Leaves the lists
// when it goes, so a stream still open at the end reaches nobody.
class MatchRecorder {
 public:
  // The recorder's own copy of one MatchResponse, in standard types, so the checks never read the
  // response after the listener has returned.
  struct Match {
    MatchResponseStatus status;
    std::string address;
    std::vector<std::pair<std::string, std::int64_t>> ports;
    // For a result line this is 200; for an error line it is the line's code, such as 404.
    std::uint32_t errorCode;
    std::string errorMessage;
  };

  // Registers on both lists with `this` as the target; the destructor removes that target, so the
  // recorder must not outlive the service it refers to.
  explicit MatchRecorder(Matchmaker& service) : service_(service) {
    service.GetMessageListeners().add(this, &MatchRecorder::OnLine);
    service.GetMatchListeners().add(this, &MatchRecorder::OnMatch);
  }
  ~MatchRecorder() {
    service_.GetMessageListeners().removeTarget(this);
    service_.GetMatchListeners().removeTarget(this);
  }

  std::vector<std::string> lines;
  std::vector<Match> matches;
  // Gets one entry per call of either listener, in call order, so three lines and three matches
  // give six.
  std::vector<std::thread::id> threads;  // of every call, both lists

  std::vector<MatchResponseStatus> Statuses() const {
    std::vector<MatchResponseStatus> statuses;
    for (const Match& match : matches) statuses.push_back(match.status);
    return statuses;
  }

 private:
  // The text is built from the pointer and the explicit length, so exactly `length` bytes are
  // kept.
  void OnLine(const char* text, std::uint32_t length) {
    lines.emplace_back(text, length);
    threads.push_back(std::this_thread::get_id());
  }
  void OnMatch(const MatchResponse& response) {
    threads.push_back(std::this_thread::get_id());
    // The SDK strings are copied through c_str(), and the ports are appended on the next line in
    // the response's order.
    Match match{response.status, response.serverAddress.c_str(), {}, response.errorCode, response.errorMessage.c_str()};
    for (const ServerPort& port : response.ports) match.ports.emplace_back(port.name.c_str(), port.port);
    matches.push_back(std::move(match));
  }

  Matchmaker& service_;
};

// The state machine's changes of a service that the context owns and may
// outlive the test's locals: leaves the list when it goes.
class ScopedFsmRecorder : public FsmRecorder {
 public:
  // Attach comes from FsmRecorder, so it registers the FsmRecorder base; the destructor removes
  // that same base pointer, which is why it casts.
  explicit ScopedFsmRecorder(SubSystem& service) : service_(service) { Attach(service); }
  ~ScopedFsmRecorder() { service_.getFsm().listeners().removeTarget(static_cast<FsmRecorder*>(this)); }

 private:
  SubSystem& service_;
};

class MatchmakerTest : public ServicesTest {
 protected:
  // A signed-in context whose discovery names the matchmaker, with the
  // fake's front end.
  void StartSignedIn() {
    AnswerDiscovery(json::array({FakeOnlineServices::Endpoint("sso"), FakeOnlineServices::Endpoint("matchmaker")}));
    StartContext();
    OnlineServices::GetEnvironmentConfig(context_).matchmakingFrontEnd = ravo::test::MatchmakingFrontEnd().c_str();
    SignIn();
    Tick();
  }
  // Looks the service up in the current context each time; a reference taken earlier is stale once
  // DestroyContext runs.
  Matchmaker& Matchmaking() { return *static_cast<Matchmaker*>(Service(SubSystemId::Matchmaker)); }
  // The front end's stream of kId plays `lines`, cut into 7-byte chunks.
  ravo::test::ScriptedResponse StreamOf(const std::vector<std::string>& lines) {
    // Seven-byte chunks split every line across several deliveries, and the first test uses this
    // to show that lines are reassembled whole.
    return MatchStatusStream(lines, 7, std::chrono::milliseconds(1));
  }
  // The create answer carries kId and the stream sits under the encoded status path; both stay
  // scripted on the server across context restarts.
  void ScriptMatch(const ravo::test::ScriptedResponse& stream) {
    services_.Server().Script(kMatchRequestsPath, ravo::test::MatchCreateAnswer(kId));
    services_.Server().Script(MatchStatusPath(kEncodedId), stream);
  }
  // The state machine's transitions: a change of the stored status repeats
  // the last one to the listeners, which never happens twice in a row for real.
  static std::vector<FsmRecorder::Change> Transitions(FsmRecorder& recorder) {
    std::vector<FsmRecorder::Change> transitions;
    for (const FsmRecorder::Change& change : recorder.Changes()) {
      // Keeps a change only when it differs from the previous one, so changes A, A, B become A, B.
      if (transitions.empty() || !(transitions.back() == change)) transitions.push_back(change);
    }
    return transitions;
  }
  // Counts how many times the status command went from ResponsePending to Completed; std::count
  // returns a difference type, hence long.
  static long StatusCompletions(FsmRecorder& recorder) {
    const std::vector<FsmRecorder::Change> transitions = Transitions(recorder);
    return std::count(transitions.begin(), transitions.end(),
                      FsmRecorder::Change{Matchmaker::kRequestMatchStatus, FsmState::ResponsePending, FsmState::Completed});
  }
};

using Event = StatusRecorder::Event;

TEST_F(MatchmakerTest, ACreatedMatchIsFollowedOverTheStreamUntilTheMatchedLine) {
  ScriptMatch(StreamOf({Line("queried"), Line("waiting_for_players"), MatchedLine()}));
  StartSignedIn();
  Matchmaker& service = Matchmaking();
  StatusRecorder events;
  events.Attach(matchmaker::getStatusListeners(context_));
  ScopedFsmRecorder changes(service);
  MatchRecorder heard(service);

  // The arguments after the request select the non-group path (false) and no time-out (0); the
  // time-out test passes 30 here instead.
  ASSERT_EQ(matchmaker::createMatchRequest(kRequest, false, 0, context_), ErrorStatus::Ok);
  ASSERT_TRUE(WaitForAnswer(service));
  // This Tick takes the service from Completed back to Ready, which the last check expects.
  Tick();

  const std::vector<ServiceRequestSeen> created = SentTo(kMatchRequestsPath);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].method, "POST");
  EXPECT_EQ(created[0].body, R"({"mode":"duel","players":2})");
  const std::string bearer = std::string("Authorization: Bearer ") + kAccessToken;
  const std::string userAgent = std::string("User-Agent: ") + kUserAgent;
  // The create sends Cache-Control: no-cache, and the status GET checked below does not.
  EXPECT_EQ(created[0].ServiceLines(), (std::vector<std::string>{userAgent, "Content-Type: application/json",
                                                                 "Cache-Control: no-cache", bearer}));
  const std::vector<ServiceRequestSeen> followed = SentTo(MatchStatusPath(kEncodedId));
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].method, "GET");
  EXPECT_EQ(followed[0].body, "");
  EXPECT_EQ(followed[0].ServiceLines(),
            (std::vector<std::string>{userAgent, "Content-Type: application/json", bearer}));

  // Every line whole, however the chunks cut it, on the ticking thread.
  EXPECT_EQ(heard.threads, std::vector<std::thread::id>(6, std::this_thread::get_id()));
  EXPECT_EQ(heard.lines, (std::vector<std::string>{Line("queried"), Line("waiting_for_players"), MatchedLine()}));
  EXPECT_EQ(heard.Statuses(), (std::vector<MatchResponseStatus>{MatchResponseStatus::Queried,
                                                                MatchResponseStatus::WaitingForPlayers,
                                                                MatchResponseStatus::Matched}));
  // The third match is the matched line: its address and ports come from game_server_assignment.
  EXPECT_EQ(heard.matches[2].address, "10.0.0.7");
  EXPECT_EQ(heard.matches[2].ports, (std::vector<std::pair<std::string, std::int64_t>>{{"game", 7777}, {"", 7778}}));
  EXPECT_EQ(heard.matches[2].errorCode, 200u);

  // The create completes and the status request starts in the same
  // delivery; the matched line completes it once, with Ok.
  EXPECT_EQ(events.Events(), (std::vector<Event>{{Matchmaker::kCreateMatchRequest, StatusEventKind::Started},
                                                 {Matchmaker::kCreateMatchRequest, StatusEventKind::Completed},
                                                 {Matchmaker::kRequestMatchStatus, StatusEventKind::Started},
                                                 {Matchmaker::kRequestMatchStatus, StatusEventKind::Completed}}));
  // Only one ResponsePending to Completed transition, even though the stream keeps delivering
  // after the match.
  EXPECT_EQ(StatusCompletions(changes), 1);
  EXPECT_EQ(service.getErrorStatus(), ErrorStatus::Ok);
  // The stream's end cleared the match: the listeners were the place to read it.
  EXPECT_EQ(service.matchStatus(), MatchResponseStatus::Matched);
  // The request id, the address and the ports are cleared at the stream's end, while matchStatus
  // keeps Matched.
  EXPECT_TRUE(service.matchRequestId().empty());
  EXPECT_TRUE(service.serverAddress().empty());
  EXPECT_EQ(service.ports().size(), 0u);
  EXPECT_EQ(service.getFsm().getCurrent(), FsmState::Ready);
}

// Lines that end the match without one, and lines the service cannot read.
TEST_F(MatchmakerTest, StreamsThatEndWithoutAMatchFailAndUnreadableLinesAreIgnored) {
  const std::string queried = Line("queried");
  const std::string matching = Line("matching");
  // In the error line case the state machine records a completion while the stored status is still
  // the failure. A stream that ends after "allocated" never reaches Completed.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::size_t closeAfter;  // 0: the whole stream
    // What the match listeners heard. A dropped transfer loses whatever
    // arrived with the drop, so there only the lines are checked.
    std::vector<MatchResponseStatus> heard;
    ErrorStatus outcome;
    long completions;
  } cases[] = {
      {"error line", {queried, ErrorLine(404, "gone")}, 0,
       {MatchResponseStatus::Queried, MatchResponseStatus::Error}, ErrorStatus::Matchmaker_RequestMatchStatusFailed, 1},
      {"ended without a match", {queried, Line("allocated")}, 0,
       {MatchResponseStatus::Queried, MatchResponseStatus::Allocated}, ErrorStatus::Matchmaker_RequestMatchStatusFailed,
       0},
      {"closed mid-line", {queried, matching, MatchedLine()}, queried.size() + matching.size() + 20, {},
       ErrorStatus::Matchmaker_RequestMatchStatusFailed, 0},
      {"unreadable lines", {"not json", R"({"result":{}})", ErrorLine(200, "fine"), "[1]", MatchedLine()}, 0,
       {MatchResponseStatus::Matched}, ErrorStatus::Ok, 1},
  };
  // In the unreadable lines case, every text reaches the message listeners, but only the matched
  // line becomes a match: "not json", a result without status, an error line with code 200 and
  // "[1]" produce none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ravo::test::ScriptedResponse stream = StreamOf(c.lines);
    // In the closed mid-line case the transfer drops 20 bytes into the matched line, so at most
    // the first two lines can arrive.
    if (c.closeAfter > 0) stream.closeAfter = c.closeAfter;
    ScriptMatch(stream);
    // The context is destroyed first so each case starts with a fresh service; the recorders are
    // loop locals, so they detach before the next destroy.
    DestroyContext();
    StartSignedIn();
    Matchmaker& service = Matchmaking();
    ScopedFsmRecorder changes(service);
    MatchRecorder heard(service);
    ASSERT_EQ(matchmaker::createMatchRequest(kRequest, false, 0, context_), ErrorStatus::Ok);
    ASSERT_TRUE(WaitForAnswer(service));

    if (c.closeAfter == 0) {
      EXPECT_EQ(heard.lines, c.lines);
      EXPECT_EQ(heard.Statuses(), c.heard);
    } else {
      EXPECT_LE(heard.lines.size(), 2u);
    }
    EXPECT_EQ(service.getErrorStatus(), c.outcome);
    EXPECT_EQ(StatusCompletions(changes), c.completions);
    Tick();  // a failure is recoverable: back to Ready
    // The recovering Tick also resets the stored status to Ok.
    EXPECT_EQ(service.getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(service.getFsm().getCurrent(), FsmState::Ready);
  }
}

TEST_F(MatchmakerTest, AnErrorLineIsLoggedAtErrorLevelWithItsMessage) {
  ScriptMatch(StreamOf({ErrorLine(404, "gone")}));
  StartSignedIn();
  MatchRecorder heard(Matchmaking());
  ASSERT_EQ(matchmaker::createMatchRequest(kRequest, false, 0, context_), ErrorStatus::Ok);
  ASSERT_TRUE(WaitForAnswer(Matchmaking()));
  // Exactly one error-level log line, carrying the error line's message.
  EXPECT_EQ(LogRecorder::Texts(kSdkLogError),
            (std::vector<std::string>{"[Matchmaker] Matchmaker: Request Assignment Failed - gone"}));
  ASSERT_EQ(heard.matches.size(), 1u);
  EXPECT_EQ(heard.matches[0].errorCode, 404u);
  EXPECT_EQ(heard.matches[0].errorMessage, "gone");
  EXPECT_EQ(Matchmaking().getErrorStatus(), ErrorStatus::Matchmaker_RequestMatchStatusFailed);
}

// A status the service does not know is reported and asserted, and the
// stream goes on: the command neither completes nor fails.
TEST_F(MatchmakerTest, AnUnknownStatusReachesTheListenersAndCompletesNothing) {
  const std::string unknownLine = Line("teleporting");
  ravo::test::ScriptedResponse stream = StreamOf({unknownLine, Line("queried")});
  // The stream stalls one byte past the first line, so the queried line never arrives and the
  // command stays pending.
  stream.stallAfter = unknownLine.size() + 1;
  ScriptMatch(stream);
  StartSignedIn();
  Matchmaker& service = Matchmaking();
  MatchRecorder heard(service);
  ASSERT_EQ(matchmaker::createMatchRequest(kRequest, false, 0, context_), ErrorStatus::Ok);
  // WaitForAnswer would not return because no answer comes, so the test pumps until the first
  // match is heard.
  ASSERT_TRUE(PumpMainQueue([&heard] { return !heard.matches.empty(); }));
  EXPECT_EQ(heard.Statuses(), (std::vector<MatchResponseStatus>{MatchResponseStatus::Unknown}));
  // The failed assertion's text is logged exactly once.
  EXPECT_EQ(LogRecorder::Count("response.status != MatchResponseStatus::Unknown"), 1u);
  EXPECT_EQ(service.getFsm().getCurrent(), FsmState::ResponsePending);
  EXPECT_EQ(service.getMode(), Matchmaker::kRequestMatchStatus);
  EXPECT_EQ(service.getErrorStatus(), ErrorStatus::Ok);
}

// The front end receives the bearer token: only an https base ending in '/'
// is used; otherwise the create's answer fails with 7 and nothing follows.
TEST_F(MatchmakerTest, AFrontEndThatIsNotHttpsOrNotAFolderGetsNothing) {
  const std::string https = ravo::test::MatchmakingFrontEnd();
  // The three front ends are: http instead of https (the first five characters "https" are
  // replaced with "http"), the https base without its last character '/', and an empty string.
  const std::string frontEnds[] = {"http" + https.substr(5), https.substr(0, https.size() - 1), ""};
  ScriptMatch(StreamOf({MatchedLine()}));
  for (const std::string& frontEnd : frontEnds) {
    SCOPED_TRACE(frontEnd);
    DestroyContext();
    StartSignedIn();
    // This overwrites the front end after sign-in; the create itself does not use it, so it is
    // still sent.
    OnlineServices::GetEnvironmentConfig(context_).matchmakingFrontEnd = frontEnd.c_str();
    const std::size_t created = SentTo(kMatchRequestsPath).size();
    ASSERT_EQ(matchmaker::createMatchRequest(kRequest, false, 0, context_), ErrorStatus::Ok);
    ASSERT_TRUE(WaitForAnswer(Matchmaking()));
    EXPECT_EQ(SentTo(kMatchRequestsPath).size(), created + 1);
    // The create's answer fails with WebRequest_InvalidURL because the status URL built from this
    // front end is refused.
    EXPECT_EQ(Matchmaking().getErrorStatus(), ErrorStatus::WebRequest_InvalidURL);
    // The id stays, so the request can still be cancelled.
    EXPECT_STREQ(Matchmaking().matchRequestId().c_str(), kId);
  }
  // No status request was sent for any of the three front ends.
  EXPECT_TRUE(SentTo(MatchStatusPath(kEncodedId)).empty());
}

// A stream that stalls is given up after the time-out the create asked for
// (0: never), measured on the library's clock, and then fails.
TEST_F(MatchmakerTest, AStalledStreamIsGivenUpAfterItsTimeOut) {
  ravo::test::ScriptedResponse stream = StreamOf({Line("queried"), Line("matching")});
  // The stream stalls after the queried line, so only a time-out can end the command.
  stream.stallAfter = Line("queried").size() + 1;
  ScriptMatch(stream);
  StartSignedIn();
  Matchmaker& service = Matchmaking();
  ScopedFsmRecorder changes(service);
  MatchRecorder heard(service);
  ASSERT_EQ(matchmaker::createMatchRequest(kRequest, false, 30, context_), ErrorStatus::Ok);
  ASSERT_TRUE(PumpMainQueue([&heard] { return heard.matches.size() == 1; }));
  // Advancing to 29, one short of the requested 30, and then pumping 50 ms of real time leaves the
  // command pending. This shows the time-out follows the library's clock, not wall time.
  ServiceClock::Advance(29);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  // The predicate only ends on time, so the return value is not checked.
  PumpMainQueue([until] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(service.getFsm().getCurrent(), FsmState::ResponsePending);

  // The clock now reads 31, past 30, so the next update gives up the stream.
  ServiceClock::Advance(2);
  ASSERT_TRUE(WaitForAnswer(service));
  EXPECT_EQ(service.getErrorStatus(), ErrorStatus::Matchmaker_RequestMatchStatusFailed);
  const FsmRecorder::Change timedOut{Matchmaker::kRequestMatchStatus, FsmState::ResponsePending, FsmState::TimeOut};
  const std::vector<FsmRecorder::Change> seen = Transitions(changes);
  // Exactly one ResponsePending to TimeOut transition.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), timedOut), 1);
  Tick();
  EXPECT_EQ(service.getFsm().getCurrent(), FsmState::Ready);
  // The time-out adds no match; the queried line is still the only one heard.
  EXPECT_EQ(heard.matches.size(), 1u);
}

TEST_F(MatchmakerTest, TheCreateAnswerIsReadOnlyFromA200WithAnId) {
  // Only a 200 answer whose match_request_id is a non-empty string is accepted. A 201 with a valid
  // body is still an unexpected code, and every failure leaves the id empty.
  struct Case {
    int status;
    const char* body;
    ErrorStatus expected;
  } cases[] = {
      {401, "", ErrorStatus::WebResponse_Unauthorized},
      {403, R"({"message":"banned"})", ErrorStatus::WebResponse_InvalidAccessToken},
      {403, "banned", ErrorStatus::WebResponse_JsonParsingError},
      {201, R"({"match_request_id":"m1"})", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {200, "", ErrorStatus::WebResponse_BodyNotFound},
      {200, "[]", ErrorStatus::WebResponse_JsonParsingError},
      {200, R"({"id":"m1"})", ErrorStatus::WebResponse_JsonParsingError},
      {200, R"({"match_request_id":7})", ErrorStatus::WebResponse_JsonParsingError},
      {200, R"({"match_request_id":""})", ErrorStatus::WebResponse_JsonParsingError},
  };
  // The answers below are canned per path and answered in memory, not streamed by the fake server.
  UseInMemoryRequests();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Answer(kMatchRequestsPath, c.status, c.body);
    DestroyContext();
    StartSignedIn();
    ASSERT_EQ(matchmaker::createMatchRequest(kRequest, false, 0, context_), ErrorStatus::Ok);
    ASSERT_TRUE(WaitForAnswer(Matchmaking()));
    EXPECT_EQ(Matchmaking().getErrorStatus(), c.expected);
    EXPECT_TRUE(Matchmaking().matchRequestId().empty());
  }
  // Only the 403 with a JSON message logs it; the 403 with plain text fails in parsing and logs no
  // message line.
  EXPECT_EQ(LinesHolding("Forbidden access: banned").size(), 1u);
  // One create per case, nine in all.
  EXPECT_EQ(SentTo(kMatchRequestsPath).size(), std::size(cases));
  for (const SentRequest& sent : FakeWebRequests::Sent()) {
    // No URL contains "match-request/", so no failed create was followed by a status request or a
    // cancel.
    EXPECT_EQ(sent.url.find("match-request/"), std::string::npos) << sent.url;
  }
}

// Commands check the lockout first (its refusal stored), then their
// arguments (returned, not stored); nothing is sent for either. While a
// stream is still open after its match, no other request may start.
TEST_F(MatchmakerTest, CommandsRefuseBadArgumentsAndAnOpenStreamWithoutSending) {
  ravo::test::ScriptedResponse stream = StreamOf({MatchedLine(), Line("allocated")});
  // The stream stalls right after the matched line, so it stays open after the match.
  stream.stallAfter = MatchedLine().size() + 1;
  ScriptMatch(stream);
  StartSignedIn();
  Matchmaker& service = Matchmaking();

  // Three bad inputs: a non-object request, an unparsable one and a null one are all refused as
  // invalid arguments.
  EXPECT_EQ(matchmaker::createMatchRequest("[1]", false, 0, context_), ErrorStatus::CantExecuteCommand_InvalidArguments);
  EXPECT_EQ(matchmaker::createMatchRequest("{", false, 0, context_), ErrorStatus::CantExecuteCommand_InvalidArguments);
  EXPECT_EQ(matchmaker::createMatchRequest(nullptr, false, 0, context_),
            ErrorStatus::CantExecuteCommand_InvalidArguments);
  EXPECT_EQ(matchmaker::requestMatchStatus("", context_), ErrorStatus::CantExecuteCommand_InvalidArguments);
  // With no request id there is nothing to cancel, so the cancel is refused before sending
  // anything.
  EXPECT_EQ(matchmaker::cancelMatchmaking(context_), ErrorStatus::Matchmaker_StatusNotReady);
  // None of the refusals above changed the stored status.
  EXPECT_EQ(service.getErrorStatus(), ErrorStatus::Ok);
  // 99 is not a context id, so the call is refused with VordaProvider_InvalidContext.
  EXPECT_EQ(matchmaker::createMatchRequest(kRequest, false, 0, 99), ErrorStatus::VordaProvider_InvalidContext);

  ASSERT_EQ(matchmaker::createMatchRequest(kRequest, false, 0, context_), ErrorStatus::Ok);
  // The matched line completes the status command even though the stream is still open.
  ASSERT_TRUE(PumpMainQueue([&service] { return service.getFsm().getCurrent() == FsmState::Completed; }));
  EXPECT_EQ(service.getMode(), Matchmaker::kRequestMatchStatus);
  EXPECT_EQ(matchmaker::createMatchRequest(kRequest, false, 0, context_), ErrorStatus::Matchmaker_StatusNotReady);
  EXPECT_EQ(matchmaker::cancelMatchmaking(context_), ErrorStatus::Matchmaker_StatusNotReady);
  EXPECT_EQ(matchmaker::requestMatchStatus(kId, context_), ErrorStatus::Matchmaker_StatusNotReady);
  EXPECT_EQ(SentTo(kMatchRequestsPath).size(), 1u);
  EXPECT_EQ(SentTo(MatchStatusPath(kEncodedId)).size(), 1u);

  // After sign-out the lockout is checked before the arguments, so "[1]" gets SsoMustBeLoggedIn,
  // and this refusal is stored.
  SignOut();
  EXPECT_EQ(matchmaker::createMatchRequest("[1]", false, 0, context_), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);
  EXPECT_EQ(service.getErrorStatus(), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);
}

TEST_F(MatchmakerTest, CancelDeletesTheMatchRequestAndAnyAnswerClearsIt) {
  UseInMemoryRequests();
  Answer(kMatchRequestsPath, 200, json{{"match_request_id", kId}}.dump());
  // The DELETE is answered 500; the test expects the id to be cleared anyway.
  Answer(std::string(kMatchRequestsPath) + "/" + kEncodedId, 500, "");
  StartSignedIn();
  Matchmaker& service = Matchmaking();
  // The status cannot be followed: the id stays for the cancel.
  OnlineServices::GetEnvironmentConfig(context_).matchmakingFrontEnd = "";
  ASSERT_EQ(matchmaker::createMatchRequest(kRequest, false, 0, context_), ErrorStatus::Ok);
  ASSERT_TRUE(WaitForAnswer(service));
  Tick();
  // The request id survived the failed status follow-up, so there is something to cancel.
  ASSERT_STREQ(service.matchRequestId().c_str(), kId);

  StatusRecorder events;
  events.Attach(matchmaker::getStatusListeners(context_));
  ASSERT_EQ(matchmaker::cancelMatchmaking(context_), ErrorStatus::Ok);
  ASSERT_TRUE(WaitForAnswer(service));
  Tick();
  const std::vector<ServiceRequestSeen> sent = SentTo(std::string(kMatchRequestsPath) + "/" + kEncodedId);
  ASSERT_EQ(sent.size(), 1u);
  // The cancel is a DELETE on the request's own path, with the same four headers as the create.
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].ServiceLines(),
            (std::vector<std::string>{std::string("User-Agent: ") + kUserAgent, "Content-Type: application/json",
                                      "Cache-Control: no-cache", std::string("Authorization: Bearer ") + kAccessToken}));
  EXPECT_EQ(events.Events(), (std::vector<Event>{{Matchmaker::kCancelMatchmaking, StatusEventKind::Started},
                                                 {Matchmaker::kCancelMatchmaking, StatusEventKind::Completed}}));
  // The id is gone despite the 500 answer.
  EXPECT_TRUE(service.matchRequestId().empty());
  // With no id left, a second cancel is refused.
  EXPECT_EQ(matchmaker::cancelMatchmaking(context_), ErrorStatus::Matchmaker_StatusNotReady);
}

// A match of one stream never counts for the next: a second stream that
// ends without a line fails, and lines after the match complete nothing more.
TEST_F(MatchmakerTest, EachStreamStartsFromNoStatusAndCompletesAtMostOnce) {
  // Passing true to the create selects the group-match-request path.
  const std::string groupPath = "/matchmaking-front/group-match-request/" + std::string(kEncodedId);
  services_.Server().Script(kMatchRequestsPath, ravo::test::MatchCreateAnswer(kId));
  // Two matched lines are scripted, yet there must be only one completion.
  services_.Server().Script(groupPath, StreamOf({MatchedLine(), MatchedLine()}));
  StartSignedIn();
  Matchmaker& service = Matchmaking();
  ScopedFsmRecorder changes(service);
  ASSERT_EQ(matchmaker::createMatchRequest(kRequest, true, 0, context_), ErrorStatus::Ok);
  ASSERT_TRUE(WaitForAnswer(service));
  EXPECT_EQ(StatusCompletions(changes), 1);
  EXPECT_EQ(service.getErrorStatus(), ErrorStatus::Ok);
  EXPECT_EQ(service.getFsm().getCurrent(), FsmState::Ready);
  // The finished stream was not requested again.
  EXPECT_EQ(services_.Server().RequestsFor(groupPath).size(), 1u);

  // An empty stream ends without any line, so the second match fails.
  services_.Server().Script(groupPath, StreamOf({}));
  ASSERT_EQ(matchmaker::createMatchRequest(kRequest, true, 0, context_), ErrorStatus::Ok);
  ASSERT_TRUE(WaitForAnswer(service));
  EXPECT_EQ(service.getErrorStatus(), ErrorStatus::Matchmaker_RequestMatchStatusFailed);
  // Unknown, not the previous Matched, shows the stored status was reset when the new stream
  // began.
  EXPECT_EQ(service.matchStatus(), MatchResponseStatus::Unknown);
}

}  // namespace
}  // namespace vorda::test

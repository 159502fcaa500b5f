/*
 * Tests the legal-documents service against a fake server. The sign-on answer carries a manifest
 * of documents, which the service records in order. fetchDocuments then downloads one document per
 * tick in manifest order, with a locale query. acceptOrReject posts the chosen document ids and
 * copies the result headers of a 201 answer into the account info. The tests cover how much of a
 * manifest is accepted, byte-exact bodies, how a failed fetch or answer is recovered from, which
 * header values reach the account, and when a command completes or goes back to Ready. They also
 * check that a new sign-in drops the progress made on the old manifest.
 */
#include "vorda_sdk/services/sso_legal_documents.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/services_fixture.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/vorda_services.h"
#include "vorda_sdk/services/sso_refresh.h"

namespace vorda::test {
namespace {

using nlohmann::json;
using ravo::test::FakeOnlineServices;
using ravo::test::ScriptedResponse;

constexpr const char* kDocumentsPath = FakeOnlineServices::kLegalDocumentsPath;
constexpr const char* kAcceptancePath = FakeOnlineServices::kLegalAcceptancePath;
// These three headers on the acceptance answer carry account changes; a later row shows the name
// is also matched in lower case.
constexpr const char* kAccountTypeHeader = "X-tarvi-Result-Account-Type";
constexpr const char* kParentHeader = "X-tarvi-Result-Parent-Account-Id";
constexpr const char* kTokenHeader = "X-tarvi-Result-Access-Token";

// Three documents; the first id needs percent-encoding in a path.
const std::vector<std::string> kIds = {"tos 2024/de", "privacy", "eula"};

// The documents get types 1, 2 and 3 in order; the first test expects type i + 1, a title of
// "Title of" plus the id, and a fixed date.
json ThreeDocuments() {
  return json::array({FakeOnlineServices::LegalDocumentEntry(kIds[0], 1), FakeOnlineServices::LegalDocumentEntry(kIds[1], 2),
                      FakeOnlineServices::LegalDocumentEntry(kIds[2], 3)});
}

// Where each of kIds is fetched from, without the query.
std::string DocumentPath(std::size_t index) {
  // The first id is encoded by hand, with the space as %20 and the slash as %2F; at() throws for
  // an index past 2.
  return std::string(kDocumentsPath) + std::vector<std::string>{"tos%202024%2Fde", "privacy", "eula"}.at(index);
}

class SsoLegalDocumentsTest : public ServicesTest {
 protected:
  SsoLegalDocuments& Legal() { return *static_cast<SsoLegalDocuments*>(Service(SubSystemId::SsoLegalDocuments)); }

  // A fresh context whose user logged in with these documents to accept.
  void StartWithManifest(const json& manifest) {
    DestroyContext();
    StartContext();
    // The assertion aborts only this helper, so callers that need the login go on to fail on their
    // own checks.
    ASSERT_EQ(LogIn(FakeOnlineServices::SignOnAnswerWithManifest(manifest)), StatusEventKind::Completed);
  }
  // Ticks once and waits for the answer of what the tick sent, without a
  // second tick (so a failure is still stored).
  void TickAndWait() {
    Tick();
    ASSERT_TRUE(WaitForAnswer(Legal()));
  }
  // Fetches every document of the manifest, one tick each.
  void FetchAll() {
    ASSERT_EQ(ssoLegalDocuments::fetchDocuments(context_), ErrorStatus::Ok);
    // Each TickAndWait sends exactly one document request, so one call per manifest entry fetches
    // them all.
    for (std::size_t i = 0; i < Legal().manifest().size(); ++i) TickAndWait();
    ASSERT_TRUE(Legal().allFetched());
    Tick();  // reports the last completion
  }
  ErrorStatus Accept(const std::vector<std::int32_t>& indices, bool accept = true) {
    // The count passed is the vector's size, so an empty list reaches the service as a count of 0.
    return ssoLegalDocuments::acceptOrReject(indices.data(), static_cast<std::uint32_t>(indices.size()), accept, context_);
  }
  // A 201 with the given headers and no body is the success answer to accepting.
  static ScriptedResponse Created(const ravo::test::HeaderList& headers) {
    ScriptedResponse response;
    response.status = 201;
    response.headers = headers;
    return response;
  }
};

TEST_F(SsoLegalDocumentsTest, ALoginRecordsTheManifestInOrder) {
  StartWithManifest(ThreeDocuments());
  const SsoLegalDocuments* legal = ssoLegalDocuments::find(context_);
  ASSERT_NE(legal, nullptr);
  ASSERT_EQ(legal->manifest().size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const LegalDocumentInfo& info = legal->manifest()[i];
    EXPECT_STREQ(info.documentId.c_str(), kIds[i].c_str());
    EXPECT_EQ(info.type, static_cast<std::int32_t>(i + 1));
    EXPECT_STREQ(info.title.c_str(), ("Title of " + kIds[i]).c_str());
    EXPECT_STREQ(info.date.c_str(), "2024-05-01");
    // Before any fetch, each slot holds an empty text; index 3 is past the three entries, so
    // document returns null.
    EXPECT_STREQ(legal->document(i)->c_str(), "");
  }
  EXPECT_EQ(legal->document(3), nullptr);
  EXPECT_TRUE(legal->manifestReceived());
  EXPECT_FALSE(legal->legalComplete());
  EXPECT_EQ(legal->getErrorStatus(), ErrorStatus::Ok);
  EXPECT_EQ(Legal().getFsm().getCurrent(), FsmState::Ready);
  // The received manifest is logged exactly once.
  EXPECT_EQ(LinesHolding("[SsoLegalDocuments] legal manifest :").size(), 1u);
  // Token refresh read the same answer after it, unchanged.
  EXPECT_STREQ(static_cast<SsoRefresh*>(Service(SubSystemId::SsoRefresh))->refreshToken().c_str(), "fake-refresh-token");
  // Nothing is fetched until asked.
  AdvanceAndTick(5);
  // After five more seconds, not even the first document has been requested.
  EXPECT_TRUE(services_.Server().RequestsFor(DocumentPath(0)).empty());
}

// A manifest that cannot be read fails the sign-in (sign-on does not leave
// the user half signed in); an empty one means there is nothing to accept.
TEST_F(SsoLegalDocumentsTest, AManifestIsReadWholeOrRefused) {
  struct Row {
    const char* name;
    json answer;
    ErrorStatus expected;
    std::size_t recorded;
    bool legalComplete;
    const char* errorLine;  // of the service itself
  };
  // Five entries are accepted whole and a sixth makes the list refused, so the service holds at
  // most five.
  json five = json::array();
  for (int i = 0; i < 5; ++i) five.push_back(FakeOnlineServices::LegalDocumentEntry("doc" + std::to_string(i)));
  json six = five;
  six.push_back(FakeOnlineServices::LegalDocumentEntry("doc5"));
  json typeAsText = ThreeDocuments();
  // A type sent as the text "2" spoils its entry, and the whole manifest is refused.
  typeAsText[1]["type"] = "2";
  json noDate = ThreeDocuments();
  noDate[2].erase("date");
  json notAnObject = ThreeDocuments();
  notAnObject[0] = "tos";
  // Both lines are compared exactly as the service logs them, including the doubled space.
  const char* kTooLong = "[SsoLegalDocuments]  Problem parsing JSON for the 'legalManifest' in the SSO login response message!";
  const char* kBadEntry =
      "[SsoLegalDocuments] SsoLegalDocuments::ExtractManifest : an error occured trying to parse one of the legal "
      "manifest items";
  constexpr ErrorStatus k61 = ErrorStatus::SsoLegalDocuments_ProblemParsingManifest;
  const Row rows[] = {
      {"as many as the slots", FakeOnlineServices::SignOnAnswerWithManifest(five), ErrorStatus::Ok, 5, false, nullptr},
      {"one more than the slots", FakeOnlineServices::SignOnAnswerWithManifest(six), k61, 0, false, kTooLong},
      {"a type given as text", FakeOnlineServices::SignOnAnswerWithManifest(typeAsText), k61, 0, false, kBadEntry},
      {"an entry without a date", FakeOnlineServices::SignOnAnswerWithManifest(noDate), k61, 0, false, kBadEntry},
      {"an entry that is no object", FakeOnlineServices::SignOnAnswerWithManifest(notAnObject), k61, 0, false, kBadEntry},
      {"an empty list", FakeOnlineServices::SignOnAnswerWithManifest(json::array()), ErrorStatus::Ok, 0, true, nullptr},
      {"no list", FakeOnlineServices::SignOnAnswer(), ErrorStatus::Ok, 0, true, nullptr},
  };
  UseInMemoryRequests();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DestroyContext();
    StartContext();
    LogRecorder::Clear();
    const bool refused = row.expected != ErrorStatus::Ok;
    // A refused manifest fails the whole sign-in, so the user is not logged in.
    EXPECT_EQ(LogIn(row.answer), refused ? StatusEventKind::Failed : StatusEventKind::Completed);
    EXPECT_EQ(Legal().getErrorStatus(), row.expected);
    EXPECT_EQ(Legal().manifest().size(), row.recorded);
    EXPECT_EQ(Legal().legalComplete(), row.legalComplete);
    // An empty list or no list records nothing and counts as complete, yet manifestReceived stays
    // false.
    EXPECT_EQ(Legal().manifestReceived(), row.recorded > 0);
    EXPECT_EQ(VordaServices::getAccountInfo()->isLoggedIn, !refused);
    EXPECT_EQ(sso::getErrorStatus(context_), row.expected);
    std::vector<std::string> serviceErrors;
    for (const std::string& text : LogRecorder::Texts(kSdkLogError)) {
      // Only the lines this service writes are kept, since sign-on may log errors of its own.
      if (text.rfind("[SsoLegalDocuments]", 0) == 0) serviceErrors.push_back(text);
    }
    EXPECT_EQ(serviceErrors, row.errorLine ? std::vector<std::string>{row.errorLine} : std::vector<std::string>{});
    // 61 is not recovered from by a tick.
    Tick();
    EXPECT_EQ(Legal().getErrorStatus(), row.expected);
  }
}

TEST_F(SsoLegalDocumentsTest, FetchesOneDocumentPerTickInManifestOrderAndKeepsEveryByte) {
  // A text with line ends and accents, a 1 MiB non-ASCII text and a short one.
  const std::string first = "Terms of use:\r\n\xC3\xA4\xC3\xB6\xC3\xBC \t\n";
  std::string big;
  while (big.size() < (1u << 20)) big += "\xE6\xB3\x95\xE5\xBE\x8B \xE2\x82\xAC\r\n";
  const std::vector<std::string> bodies = {first, big, "<p>eula</p>"};
  for (std::size_t i = 0; i < 3; ++i) {
    ScriptedResponse document;
    // The text/html type does not change what is stored: each body is kept byte for byte.
    document.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    document.body = bodies[i];
    services_.Server().Script(DocumentPath(i), document);
  }
  StartWithManifest(ThreeDocuments());
  StatusRecorder events;
  events.Attach(ssoLegalDocuments::getStatusListeners(context_));

  ASSERT_EQ(ssoLegalDocuments::fetchDocuments(context_), ErrorStatus::Ok);
  for (std::size_t i = 0; i < 3; ++i) {
    TickAndWait();
    const auto requests = services_.Server().Requests();
    std::size_t documentRequests = 0;
    // rfind with position 0 is a prefix test, so this counts every request under the documents
    // path; after tick i the count is i + 1.
    for (const auto& request : requests) documentRequests += request.target.rfind(kDocumentsPath, 0) == 0 ? 1 : 0;
    EXPECT_EQ(documentRequests, i + 1) << "after tick " << i;
    EXPECT_EQ(Legal().fetchedCount(), i + 1);
  }
  Tick();
  // The extra tick reports the last completion, and five more seconds show that no fourth request
  // follows.
  AdvanceAndTick(5);

  std::vector<std::string> targets;
  for (const auto& request : services_.Server().Requests()) {
    if (request.target.rfind(kDocumentsPath, 0) == 0) targets.push_back(request.method + " " + request.target);
  }
  // With no locale set, the query is sent with an empty value.
  EXPECT_EQ(targets, (std::vector<std::string>{"GET " + DocumentPath(0) + "?locale=", "GET " + DocumentPath(1) + "?locale=",
                                               "GET " + DocumentPath(2) + "?locale="}));
  const std::vector<ServiceRequestSeen> sent = SentTo(DocumentPath(0));
  ASSERT_EQ(sent.size(), 1u);
  // A document GET sends the bearer first and a JSON content type, even though it has no body.
  EXPECT_EQ(sent[0].ServiceLines(),
            (std::vector<std::string>{"Authorization: Bearer fake-access-token", std::string("User-Agent: ") + kUserAgent,
                                      "Content-Type: application/json"}));
  EXPECT_EQ(sent[0].body, "");
  for (std::uint32_t i = 0; i < 3; ++i) {
    const SdkString* text = Legal().document(i);
    ASSERT_NE(text, nullptr);
    // The stored text is compared over its full length, so bytes a NUL-terminated read would lose
    // still count.
    EXPECT_TRUE(std::string(text->c_str(), text->length()) == bodies[i]) << "document " << i;
  }
  EXPECT_TRUE(Legal().allFetched());
  EXPECT_EQ(Legal().getFsm().getCurrent(), FsmState::Completed);
  EXPECT_EQ(Legal().getMode(), SsoLegalDocuments::kFetchDocuments);
  using Event = StatusRecorder::Event;
  constexpr auto kFetch = SsoLegalDocuments::kFetchDocuments;
  // Each document gives its own Started and Completed pair, three pairs in all.
  EXPECT_EQ(events.Events(), (std::vector<Event>{{kFetch, StatusEventKind::Started}, {kFetch, StatusEventKind::Completed},
                                                 {kFetch, StatusEventKind::Started}, {kFetch, StatusEventKind::Completed},
                                                 {kFetch, StatusEventKind::Started}, {kFetch, StatusEventKind::Completed}}));

  // Fetched whole: a new fetch starts again from the first document, in the locale set now.
  ASSERT_EQ(ssoLegalDocuments::setLocale("pt-BR/x y", context_), ErrorStatus::Ok);
  ASSERT_EQ(ssoLegalDocuments::fetchDocuments(context_), ErrorStatus::Ok);
  TickAndWait();
  const auto again = services_.Server().RequestsFor(DocumentPath(0));
  ASSERT_EQ(again.size(), 2u);
  // The locale is percent-encoded, with the slash as %2F and the space as %20, and progress
  // restarts at one fetched document.
  EXPECT_EQ(again[1].target, DocumentPath(0) + "?locale=pt-BR%2Fx%20y");
  EXPECT_EQ(Legal().fetchedCount(), 1u);
}

// A failed document ends the fetch; the next tick recovers, and a new fetch
// starts again from the first document.
TEST_F(SsoLegalDocumentsTest, AFailedDocumentEndsTheFetchAndTheNextFetchStartsFromTheFirst) {
  struct Row {
    int status;
    std::string body;
    ErrorStatus expected;
    const char* errorLine;
  };
  const Row rows[] = {
      {404, "not found", ErrorStatus::WebResponse_UnexpectedResponseCode, nullptr},
      {500, "", ErrorStatus::WebResponse_UnexpectedResponseCode, nullptr},
      {401, "", ErrorStatus::WebResponse_Unauthorized, nullptr},
      {403, R"({"message":"expired"})", ErrorStatus::WebResponse_InvalidAccessToken,
       "[SsoLegalDocuments] Forbidden access: expired"},
      {403, "<html>", ErrorStatus::WebResponse_JsonParsingError, nullptr},
      {200, "", ErrorStatus::WebResponse_BodyNotFound, nullptr},
  };
  UseInMemoryRequests();
  const std::string query = "?locale=";
  // The first document always succeeds, so each row fails at the second.
  Answer(DocumentPath(0) + query, 200, "first text");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    Answer(DocumentPath(1) + query, row.status, row.body);
    StartWithManifest(ThreeDocuments());
    const std::size_t before = SentTo(DocumentPath(0) + query).size();
    ASSERT_EQ(ssoLegalDocuments::fetchDocuments(context_), ErrorStatus::Ok);
    TickAndWait();
    // The log is cleared after the first document so that only the failing document's lines
    // remain.
    LogRecorder::Clear();
    TickAndWait();
    EXPECT_EQ(Legal().getErrorStatus(), row.expected);
    EXPECT_EQ(LogRecorder::Texts(kSdkLogError),
              row.errorLine ? std::vector<std::string>{row.errorLine} : std::vector<std::string>{});
    // The recovery tick also discards the fetched count, so the partial progress is lost.
    Tick();
    EXPECT_EQ(Legal().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(Legal().getFsm().getCurrent(), FsmState::Ready);
    EXPECT_EQ(Legal().getMode(), 0u);
    EXPECT_EQ(Legal().fetchedCount(), 0u);
    AdvanceAndTick(5);
    // The fetch ended at the failure, so the third document is never requested.
    EXPECT_TRUE(SentTo(DocumentPath(2) + query).empty());

    ASSERT_EQ(ssoLegalDocuments::fetchDocuments(context_), ErrorStatus::Ok);
    TickAndWait();
    // The first document was fetched twice from this row's start, once in the failed fetch and
    // once in the new one.
    EXPECT_EQ(SentTo(DocumentPath(0) + query).size() - before, 2u);
    EXPECT_EQ(Legal().fetchedCount(), 1u);
  }
}

TEST_F(SsoLegalDocumentsTest, AcceptingEveryDocumentUpdatesTheAccountAndEndsReady) {
  // The acceptance answer sets type 2, a parent id and a new token, all three of which are checked
  // on the account below.
  services_.Server().Script(kAcceptancePath,
                            Created({{kAccountTypeHeader, "2"}, {kParentHeader, "parent-77"}, {kTokenHeader, "legal-token"}}));
  for (std::size_t i = 0; i < 3; ++i) services_.Server().Script(DocumentPath(i), FakeOnlineServices::JsonAnswer("text"));
  StartWithManifest(ThreeDocuments());
  FetchAll();
  StatusRecorder events;
  events.Attach(ssoLegalDocuments::getStatusListeners(context_));
  LogRecorder::Clear();

  ASSERT_EQ(Accept({0, 1, 2}), ErrorStatus::Ok);
  TickAndWait();
  // This second tick reports completion, after which the account changes are read.
  Tick();

  const std::vector<ServiceRequestSeen> sent = SentTo(kAcceptancePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].ServiceLines(),
            (std::vector<std::string>{std::string("User-Agent: ") + kUserAgent, "Content-Type: application/json",
                                      "Cache-Control: no-cache", "Authorization: Bearer fake-access-token"}));
  // The ids are sent in the order of the indices given, here the same as the manifest order.
  EXPECT_EQ(json::parse(sent[0].body), (json{{"accept", true}, {"documentIds", kIds}}));

  const AccountInfo* account = VordaServices::getAccountInfo();
  EXPECT_EQ(account->accountType, 2);
  EXPECT_STREQ(account->parentAccountId.c_str(), "parent-77");
  EXPECT_TRUE(account->isLinked);
  // The token from the header is stored with "Bearer " in front of it.
  EXPECT_STREQ(account->bearerAuthorizationHeaderString.c_str(), "Bearer legal-token");
  const std::vector<std::string> told = AccountBroadcastsOf("SsoHeartBeat");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(R"("parentAccountId":"parent-77")"), std::string::npos) << told[0];

  EXPECT_EQ(Legal().getErrorStatus(), ErrorStatus::Ok);
  EXPECT_EQ(Legal().getFsm().getCurrent(), FsmState::Ready);
  EXPECT_EQ(Legal().getMode(), 0u);
  EXPECT_TRUE(Legal().manifest().empty());  // not a type-1 account: nothing is left to show
  EXPECT_EQ(Legal().fetchedCount(), 0u);
  EXPECT_FALSE(Legal().allFetched());
  constexpr auto kAccept = SsoLegalDocuments::kAcceptOrReject;
  EXPECT_EQ(events.Events(), (std::vector<StatusRecorder::Event>{{kAccept, StatusEventKind::Started},
                                                                  {kAccept, StatusEventKind::Completed}}));

  // The next heartbeat carries the new token, which no log line shows.
  AdvanceAndTick(31);
  ASSERT_TRUE(WaitForAnswer(*Service(SubSystemId::SsoHeartBeat)));
  const std::vector<ServiceRequestSeen> beats = SentTo(FakeOnlineServices::kHeartBeatPath);
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.back().ServiceLines().at(0), "Authorization: Bearer legal-token");
  // No log line holds the new token.
  EXPECT_EQ(LinesHolding("legal-token"), std::vector<std::string>{});
}

// Each result header is optional: only those present, not empty and (for
// the type) decimal reach the account; the answered documents are marked
// either way. Before every document was fetched the service goes back to
// Ready, so the fetch can go on.
TEST_F(SsoLegalDocumentsTest, OnlyTheResultHeadersPresentChangeTheAccount) {
  struct Row {
    const char* name;
    ravo::test::HeaderList headers;
    std::int32_t accountType;
    const char* parent;
    const char* bearer;
  };
  // This is the sign-on token, which stays in place unless a token header with a value arrives.
  const char* kBearer = "Bearer fake-access-token";
  // The account type is 2 after sign-on; "1x" and " 1" are not decimal and leave it there, while
  // the other headers in the same answer still apply.
  const Row rows[] = {
      {"none", {}, 2, "", kBearer},
      {"empty values", {{kAccountTypeHeader, ""}, {kParentHeader, ""}, {kTokenHeader, ""}}, 2, "", kBearer},
      {"type only", {{kAccountTypeHeader, "1"}}, 1, "", kBearer},
      {"type in lower case", {{"x-tarvi-result-account-type", "1"}}, 1, "", kBearer},
      {"a type that is no number", {{kAccountTypeHeader, "1x"}, {kParentHeader, "p1"}}, 2, "p1", kBearer},
      {"a type with a blank", {{kAccountTypeHeader, " 1"}, {kTokenHeader, "t2"}}, 2, "", "Bearer t2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    services_.Server().Script(kAcceptancePath, Created(row.headers));
    StartWithManifest(ThreeDocuments());
    LogRecorder::Clear();
    // Document 1 is rejected before any document was fetched.
    ASSERT_EQ(Accept({1}, false), ErrorStatus::Ok);
    TickAndWait();
    EXPECT_EQ(Legal().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(json::parse(SentTo(kAcceptancePath).back().body), (json{{"accept", false}, {"documentIds", {"privacy"}}}));
    EXPECT_FALSE(Legal().isAccepted(0));
    // isAccepted reports that a document was answered, so it is true here even after a rejection.
    EXPECT_TRUE(Legal().isAccepted(1));
    EXPECT_FALSE(Legal().isAccepted(2));
    // Not every document was fetched, so the service goes back to Ready rather than Completed.
    EXPECT_EQ(Legal().getFsm().getCurrent(), FsmState::Ready);
    EXPECT_EQ(Legal().manifest().size(), 3u);
    const AccountInfo* account = VordaServices::getAccountInfo();
    EXPECT_EQ(account->accountType, row.accountType);
    EXPECT_STREQ(account->parentAccountId.c_str(), row.parent);
    EXPECT_STREQ(account->bearerAuthorizationHeaderString.c_str(), row.bearer);
    // A row changes the account when any value differs from sign-on; for example, "type only"
    // turns 2 into 1, so two update lines are expected.
    const bool changed = row.accountType != 2 || row.parent[0] != '\0' || std::string(row.bearer) != kBearer;
    EXPECT_EQ(LinesHolding("Updated Account Info").size(), changed ? 2u : 0u);
    EXPECT_EQ(LogRecorder::Texts(kSdkLogError), std::vector<std::string>{});
  }
}

// Once every document was fetched, an answer that leaves some unanswered
// ends the command; the rest can be answered by a new one. An account of
// type 1 keeps its manifest.
TEST_F(SsoLegalDocumentsTest, AnAnswerLeavingDocumentsAfterEveryOneWasFetchedCompletesTheCommand) {
  // The two answers are served in turn: the first has no headers and the second sets type 1.
  services_.Server().Script(kAcceptancePath, {Created({}), Created({{kAccountTypeHeader, "1"}})});
  for (std::size_t i = 0; i < 3; ++i) services_.Server().Script(DocumentPath(i), FakeOnlineServices::JsonAnswer("text"));
  StartWithManifest(ThreeDocuments());
  FetchAll();
  StatusRecorder events;
  events.Attach(ssoLegalDocuments::getStatusListeners(context_));

  ASSERT_EQ(Accept({0}), ErrorStatus::Ok);
  TickAndWait();
  Tick();
  EXPECT_EQ(Legal().getErrorStatus(), ErrorStatus::Ok);
  // All documents were fetched and 1 and 2 are still unanswered, so the command ends Completed in
  // its own mode.
  EXPECT_EQ(Legal().getFsm().getCurrent(), FsmState::Completed);
  EXPECT_EQ(Legal().getMode(), SsoLegalDocuments::kAcceptOrReject);
  EXPECT_TRUE(Legal().isAccepted(0));
  EXPECT_FALSE(Legal().legalComplete());
  // Fetched texts are kept while documents remain unanswered; the fake's JSON answer stores the
  // text with its quotes.
  EXPECT_STREQ(Legal().document(2)->c_str(), R"("text")");

  ASSERT_EQ(Accept({2, 1}), ErrorStatus::Ok);
  TickAndWait();
  Tick();
  // Indices 2 and 1 send "eula" then "privacy", in the order given.
  EXPECT_EQ(json::parse(SentTo(kAcceptancePath).back().body), (json{{"accept", true}, {"documentIds", {"eula", "privacy"}}}));
  EXPECT_EQ(Legal().getFsm().getCurrent(), FsmState::Ready);
  EXPECT_EQ(Legal().getMode(), 0u);
  // Now every document is answered: the machine is back at Ready, and the type-1 account keeps its
  // manifest, but the answers and texts are reset.
  EXPECT_EQ(VordaServices::getAccountInfo()->accountType, 1);
  EXPECT_EQ(Legal().manifest().size(), 3u);
  EXPECT_FALSE(Legal().isAccepted(0));
  EXPECT_STREQ(Legal().document(2)->c_str(), "");
  constexpr auto kAccept = SsoLegalDocuments::kAcceptOrReject;
  EXPECT_EQ(events.Events(), (std::vector<StatusRecorder::Event>{{kAccept, StatusEventKind::Started},
                                                                  {kAccept, StatusEventKind::Completed},
                                                                  {kAccept, StatusEventKind::Started},
                                                                  {kAccept, StatusEventKind::Completed}}));
}

TEST_F(SsoLegalDocumentsTest, AFailedAnswerToAcceptingMarksNothing) {
  struct Row {
    int status;
    std::string body;
    ErrorStatus expected;
  };
  const Row rows[] = {
      {200, "", ErrorStatus::WebResponse_UnexpectedResponseCode},
      {401, "", ErrorStatus::WebResponse_Unauthorized},
      {403, "{}", ErrorStatus::WebResponse_InvalidAccessToken},
  };
  UseInMemoryRequests();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    Answer(kAcceptancePath, row.status, row.body);
    StartWithManifest(ThreeDocuments());
    ASSERT_EQ(Accept({0, 1, 2}), ErrorStatus::Ok);
    TickAndWait();
    EXPECT_EQ(Legal().getErrorStatus(), row.expected);
    // After the recovery tick, nothing is marked answered and the manifest is left as it was.
    Tick();
    EXPECT_EQ(Legal().getErrorStatus(), ErrorStatus::Ok);
    EXPECT_EQ(Legal().getFsm().getCurrent(), FsmState::Ready);
    EXPECT_EQ(Legal().getMode(), 0u);
    EXPECT_FALSE(Legal().isAccepted(0));
    EXPECT_EQ(Legal().manifest().size(), 3u);
  }
}

// Refusals come before anything is sent: the lockout first (stored), then
// the arguments (returned only).
TEST_F(SsoLegalDocumentsTest, CommandsRefuseBadArgumentsWithoutSendingOrStoring) {
  UseInMemoryRequests();
  StartContext();
  // Without a sign-in, index 7 is never examined: the lockout comes first and is stored.
  EXPECT_EQ(Accept({7}), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);
  EXPECT_EQ(Legal().getErrorStatus(), ErrorStatus::CantExecuteCommand_SsoMustBeLoggedIn);

  StartWithManifest(ThreeDocuments());
  struct Row {
    const char* name;
    std::vector<std::int32_t> indices;
  };
  // The rows are an empty list, index 3 with only three documents, and a negative index.
  const Row rows[] = {{"none", {}}, {"past the manifest", {0, 3}}, {"negative", {-1}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Accept(row.indices), ErrorStatus::CantExecuteCommand_InvalidArguments);
    EXPECT_EQ(Legal().getErrorStatus(), ErrorStatus::Ok);
  }
  EXPECT_EQ(ssoLegalDocuments::acceptOrReject(nullptr, 2, true, context_), ErrorStatus::CantExecuteCommand_InvalidArguments);
  // A null array with a bad context gets InvalidContext, so the context is checked before the
  // arguments.
  EXPECT_EQ(ssoLegalDocuments::acceptOrReject(nullptr, 1, true, context_ + 1), ErrorStatus::VordaProvider_InvalidContext);
  EXPECT_EQ(ssoLegalDocuments::setLocale("de", context_ + 1), ErrorStatus::VordaProvider_InvalidContext);

  StartWithManifest(json::array());
  // With an empty manifest, fetching is refused outright and any index is out of range.
  EXPECT_EQ(ssoLegalDocuments::fetchDocuments(context_), ErrorStatus::SsoLegalDocuments_NoLegalDocumentsFound);
  EXPECT_EQ(Accept({0}), ErrorStatus::CantExecuteCommand_InvalidArguments);
  // A tick later the service still holds no error and no mode, so neither refusal was stored.
  AdvanceAndTick(1);
  EXPECT_EQ(Legal().getErrorStatus(), ErrorStatus::Ok);
  EXPECT_EQ(Legal().getMode(), 0u);
  // The check runs over every URL the fake web layer recorded, including requests from the
  // sign-on.
  for (const SentRequest& request : FakeWebRequests::Sent()) {
    EXPECT_EQ(request.url.find("/legal/"), std::string::npos) << request.url;
  }
}

// A new sign-in brings a new manifest: what was fetched and answered for
// the old one is dropped, so no index points at another user's document.
TEST_F(SsoLegalDocumentsTest, ANewManifestDropsTheProgressOfTheOldOne) {
  for (std::size_t i = 0; i < 3; ++i) services_.Server().Script(DocumentPath(i), FakeOnlineServices::JsonAnswer("text"));
  StartWithManifest(ThreeDocuments());
  FetchAll();
  ASSERT_EQ(Accept({0}), ErrorStatus::Ok);
  // Document 0 is answered, without the tick that would report it, just before the user signs out.
  TickAndWait();
  SignOut();
  ASSERT_EQ(LogIn(FakeOnlineServices::SignOnAnswerWithManifest(json::array({FakeOnlineServices::LegalDocumentEntry("new")}))),
            StatusEventKind::Completed);
  ASSERT_EQ(Legal().manifest().size(), 1u);
  // The new manifest's first entry is unanswered and empty, although the old index 0 had been
  // answered and fetched.
  EXPECT_FALSE(Legal().isAccepted(0));
  EXPECT_STREQ(Legal().document(0)->c_str(), "");
  EXPECT_EQ(Legal().fetchedCount(), 0u);
  EXPECT_FALSE(Legal().allFetched());
}

}  // namespace
}  // namespace vorda::test

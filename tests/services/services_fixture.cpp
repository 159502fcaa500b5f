/*
 * Implements the services fixture: a clock the test controls, installed as the SDK's wall and
 * monotonic hooks; a filter for the header lines a service sets; and ServicesTest helpers that
 * work over either transport. Each helper that scripts or reads requests branches on inMemory_.
 * When it is false, the helper goes to the server object's scripted responses; when it is true, it
 * goes to FakeWebRequests, keyed by full URL. Web-request pools are made when the job system
 * starts, so switching the transport or the routing shuts the job system down, installs the new
 * hooks and starts it again.
 */
#include "services/services_fixture.h"

#include <atomic>

#include "vorda_sdk/core/jobs.h"
#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/core/single_sign_on.h"
#include "vorda_sdk/core/web_request_job.h"

namespace vorda::test {

namespace {

using ravo::test::FakeOnlineServices;
using nlohmann::json;

// Both counters start at the class constants, and Advance moves them by the same amount, so wall
// and monotonic time keep a fixed offset.
std::atomic<std::int64_t> g_wallSeconds{ServiceClock::kStartWallSeconds};
std::atomic<std::int64_t> g_monotonicSeconds{ServiceClock::kStartMonotonicSeconds};

// Full URLs for in-memory scripting and matching are this origin followed by the path.
std::string ServicesOrigin() { return std::string("https://") + FakeOnlineServices::kServicesHost; }

const char* MethodName(WebRequestMethod method) {
  switch (method) {
    case WebRequestMethod::Get: return "GET";
    case WebRequestMethod::Post: return "POST";
    case WebRequestMethod::Put: return "PUT";
    case WebRequestMethod::Delete: return "DELETE";
    case WebRequestMethod::Patch: return "PATCH";
    // An unknown method maps to an empty name, which matches no expected method string.
    default: return "";
  }
}

}  // namespace

void ServiceClock::Install() {
  g_wallSeconds = kStartWallSeconds;
  g_monotonicSeconds = kStartMonotonicSeconds;
  // Starting from the installed hooks means only the two clock entries change, and every other
  // hook stays as it was.
  SdkHooks hooks = InstalledSdkHooks();
  hooks.wallClockSeconds = &WallSeconds;
  hooks.monotonicNanoseconds = &MonotonicNanoseconds;
  InstallSdkHooks(hooks);
}

void ServiceClock::Advance(std::int64_t seconds) {
  g_wallSeconds += seconds;
  g_monotonicSeconds += seconds;
}

std::int64_t ServiceClock::WallSeconds() { return g_wallSeconds; }

// Seconds are scaled to nanoseconds: the starting 3 s reads as 3'000'000'000.
std::int64_t ServiceClock::MonotonicNanoseconds() { return g_monotonicSeconds * 1'000'000'000; }

std::vector<std::string> ServiceRequestSeen::ServiceLines() const {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    // Only these four names are kept, in the order they were sent, so transport lines such as Host
    // are dropped.
    if (name == "Authorization" || name == "User-Agent" || name == "Content-Type" || name == "Cache-Control") {
      lines.push_back(name + ": " + value);
    }
  }
  return lines;
}

ServicesTest::ServicesTest() { ServiceClock::Install(); }

// The pools make their web requests when the job system starts, so a new
// transport takes a restart of the job system.
void ServicesTest::UseInMemoryRequests() {
  inMemory_ = true;
  FakeWebRequests::Reset();
  jobs::Shutdown();
  SdkHooks hooks = InstalledSdkHooks();
  hooks.createWebRequest = &FakeWebRequests::Create;
  InstallSdkHooks(hooks);
  // The job system restarts with one worker, and the test fails if it cannot start.
  ASSERT_TRUE(jobs::Init(1, nullptr, 0));
  // Discovery is scripted at once, so a later StartContext finds the sso and telemetry entries.
  AnswerDiscovery(json::array({FakeOnlineServices::Endpoint("sso"), FakeOnlineServices::Endpoint("telemetry")}));
}

void ServicesTest::RouteHosts(const std::string& connectTo) {
  jobs::Shutdown();
  // The program hooks are installed again with the CA file and the connect-to routing while no job
  // is running.
  InstallProgramHooks(caFile_.string(), connectTo);
  ASSERT_TRUE(jobs::Init(1, nullptr, 0));
}

void ServicesTest::AnswerDiscovery(const json& entries) {
  if (!inMemory_) {
    services_.ScriptDiscovery(entries);
    return;
  }
  // In memory, discovery is a single successful poll at the discovery base's /services URL, with
  // the entries as its JSON body.
  FakeWebRequests::Script(FakeOnlineServices::DiscoveryBaseUrl() + "/services",
                          {PollStep{entries.dump(), WebRequestStatus::ResponseSuccessful, 200}});
}

void ServicesTest::Answer(const std::string& path, int status, const std::string& body) {
  if (!inMemory_) {
    ravo::test::ScriptedResponse response;
    response.status = status;
    // Over HTTPS the body is labelled as JSON. The in-memory branch of this overload carries no
    // headers.
    response.headers = {{"Content-Type", "application/json"}};
    response.body = body;
    services_.Server().Script(path, response);
    return;
  }
  FakeWebRequests::Script(ServicesOrigin() + path, {PollStep{body, WebRequestStatus::ResponseSuccessful, status}});
}

void ServicesTest::Answer(const std::string& path, const ravo::test::ScriptedResponse& response) {
  if (!inMemory_) {
    services_.Server().Script(path, response);
    return;
  }
  // Only the status, body and headers carry over to the in-memory poll step.
  FakeWebRequests::Script(ServicesOrigin() + path,
                          {PollStep{response.body, WebRequestStatus::ResponseSuccessful, response.status, true,
                                    response.headers}});
}

void ServicesTest::StartContext() {
  // A negative context id means creation failed.
  ASSERT_GE(CreateContext(), 0);
  ASSERT_EQ(Discover(), ErrorStatus::Ok);
}

void ServicesTest::StartSignedIn(const std::string& entry) {
  AnswerDiscovery(json::array({FakeOnlineServices::Endpoint("sso"), FakeOnlineServices::Endpoint(entry)}));
  StartContext();
  SignIn();
}

void ServicesTest::SignIn(std::int64_t accessExpiresIn) {
  const json tokens = {{"accessToken", kAccessToken},
                       {"accessTokenExpiresIn", accessExpiresIn},
                       {"refreshToken", kRefreshToken},
                       {"refreshTokenExpiresIn", 86400}};
  // The tokens are injected as the JSON that sign-on reads, with no login request. The refresh
  // token always expires in 86400 s.
  ASSERT_EQ(sso::injectAuth(tokens.dump().c_str(), context_), ErrorStatus::Ok);
}

StatusEventKind ServicesTest::LogIn(const json& answer) {
  Answer(FakeOnlineServices::kSignOnPath, 200, answer.dump());
  // Events from before the call are skipped, so an earlier sign-in's outcome is not counted.
  const std::size_t before = ssoEvents_.Events().size();
  EXPECT_EQ(sso::login(R"({"credentials":{"type":"steam","ticket":"14000000abcdef"}})", context_), ErrorStatus::Ok);
  // A linked account's display name is fetched after the login completes: wait for that too.
  StatusEventKind outcome = StatusEventKind::Started;
  EXPECT_TRUE(PumpUntil([&] {
    const std::vector<StatusRecorder::Event> events = ssoEvents_.Events();
    for (std::size_t i = before; i < events.size(); ++i) {
      // The last Completed or Failed event after the call decides the outcome.
      if (events[i].kind == StatusEventKind::Completed || events[i].kind == StatusEventKind::Failed) outcome = events[i].kind;
    }
    // The wait needs both an outcome and an idle sign-on job link, so the display-name fetch that
    // follows the login has finished too.
    return outcome != StatusEventKind::Started && Service(SubSystemId::SingleSignOn)->getJobLink().IsIdle();
  }));
  return outcome;
}

void ServicesTest::SignOut() { sso::restart(context_); }

void ServicesTest::AdvanceAndTick(std::int64_t seconds) {
  ServiceClock::Advance(seconds);
  Tick();
}

bool ServicesTest::WaitForAnswer(SubSystem& service) {
  return PumpMainQueue([&service] {
    WebRequestJobPool& pool = jobs::GetWebRequestJobPool(false);
    // The service counts as answered when its link is idle, the pool has no queued order and every
    // job number is free again.
    return service.getJobLink().IsIdle() && pool.PendingOrderCount() == 0 &&
           pool.FreeJobNumbers().size() == pool.JobCount();
  });
}

ErrorStatus ServicesTest::CommandAnswered(SubSystem& service, const std::string& path,
                                          const ravo::test::ScriptedResponse& answer,
                                          const std::function<ErrorStatus()>& command) {
  Answer(path, answer);
  const ErrorStatus sent = command();
  // A refused command sends nothing, so there is nothing to wait for.
  if (sent != ErrorStatus::Ok) return sent;
  EXPECT_TRUE(WaitForAnswer(service));
  // The status is read without a tick, so a failure is still stored when it is read.
  return service.getErrorStatus();
}

std::vector<ServiceRequestSeen> ServicesTest::SentTo(const std::string& path) {
  std::vector<ServiceRequestSeen> seen;
  if (!inMemory_) {
    for (const ravo::test::LoggedRequest& request : services_.Server().RequestsFor(path)) {
      seen.push_back({request.method, request.Path(), request.headers, request.body});
    }
    return seen;
  }
  for (const SentRequest& request : FakeWebRequests::Sent()) {
    // In-memory requests are matched on the full URL, and the path is reported back as given.
    if (request.url == ServicesOrigin() + path) seen.push_back({MethodName(request.method), path, request.headers, request.body});
  }
  return seen;
}

std::vector<std::string> ServicesTest::LinesHolding(const std::string& text) {
  std::vector<std::string> lines;
  for (const LogLine& line : LogRecorder::Lines()) {
    if (line.text.find(text) != std::string::npos) lines.push_back(line.text);
  }
  return lines;
}

}  // namespace vorda::test

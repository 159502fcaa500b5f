/*
 * Implements the test service and its fixture helpers. Fetch checks the lockout mask, builds the
 * URL, sets the headers and sends a GET. handleWebResponse records each response under mutex_ and
 * may chain one queued follow-up Fetch. The fixture installs hooks, resets the fake requests and
 * clock, and points VordaServices at static account and shared data. Its pump helpers tick a
 * service until its job link and the regular pool are idle.
 */
#include "test_service.h"

#include <chrono>

#include "vorda_sdk/core/jobs.h"
#include "vorda_sdk/core/vorda_services.h"
#include "vorda_sdk/core/web_request_job.h"
#include "yorl/json_adapters.h"

namespace vorda::test {

TestService::~TestService() { ShutDownIfRunning(lockout::kFsmStateNotOffline); }

ErrorStatus TestService::Fetch(const char* path, LockoutMask mask, std::uint32_t timeoutSeconds) {
  // Each refused check or URL failure returns before anything is sent.
  const ErrorStatus allowed = CanExecuteCommand(mask);
  if (allowed != ErrorStatus::Ok) return allowed;
  if (!BuildRequestUrl(path)) return getErrorStatus();
  SetStandardRequestHeaders(getAuthorizationHeader().c_str());
  // The send's result is stored as the error status and also returned.
  return SetErrorStatus(
      SendWebRequest(WebRequestMethod::Get, url_.c_str(), &requestHeaders_, kFetch, nullptr, false, timeoutSeconds));
}

void TestService::SetEndpoint(const char* baseUrl) {
  discoveryEntry_.baseUrl = baseUrl;
  discoveryEntry_.discovered = true;
}

void TestService::FollowUpWith(const std::string& path) {
  std::lock_guard lock(mutex_);
  followUp_ = path;
}

std::vector<TestService::Call> TestService::Calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

int TestService::TimeOuts() {
  std::lock_guard lock(mutex_);
  return timeOuts_;
}

ErrorStatus TestService::handleWebResponse(WebRequest* webRequest) {
  // Read before the prologue, so the recorded state is the one at handler entry, before
  // completeCommand can change it.
  const FsmState state = getFsm().getCurrent();
  ErrorStatus answer = ResponsePrologue(*webRequest);
  const int code = webRequest->GetResponseCode();
  if (answer == ErrorStatus::Ok) {
    // For example, 204 completes the command, while 404 becomes
    // WebResponse_UnexpectedResponseCode; a failed prologue keeps its own status.
    if (code >= 200 && code < 300) {
      completeCommand();
    } else {
      answer = ErrorStatus::WebResponse_UnexpectedResponseCode;
    }
  }
  std::string followUp;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({webRequest->GetStatus(), code, webRequest->GetResponseBody(), state, std::this_thread::get_id(),
                      answer});
    // The swap clears followUp_, so a queued path is used by one response only, even when that
    // response fails.
    followUp.swap(followUp_);
  }
  // Fetch runs outside the lock, passing only kErrorStatusOk as its mask, and only after an Ok
  // answer.
  if (answer == ErrorStatus::Ok && !followUp.empty()) return Fetch(followUp.c_str(), lockout::kErrorStatusOk);
  return answer;
}

ErrorStatus TestService::onTimeOut() {
  {
    std::lock_guard lock(mutex_);
    ++timeOuts_;
  }
  return SubSystem::onTimeOut();
}

const char* const* TestService::getModeNames() const {
  // Indexed by mode: kFetch is 1 and kPost is 2; nullptr ends the list.
  static constexpr const char* kNames[] = {"None", "Fetch", "Post", nullptr};
  return kNames;
}

ServiceTest::ServiceTest() : hooks_(Hooks()) {
  FakeWebRequests::Reset();
  // Ahead of the real clock, so the process's elapsed-time origin lies behind it.
  FakeClock::Set(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count() +
      1'000'000'000);
  // The record is replaced before Reset sets the application id.
  Account() = AccountInfo{};
  Account().Reset("test-app");
  Shared() = SharedSubSystemData{};
  Shared().applicationId = "test-app";
  Shared().userAgent = "Test Agent (test-app)";
  VordaServices::setAccountInfo(&Account());
  VordaServices::setSharedData(&Shared());
}

ServiceTest::~ServiceTest() {
  // Jobs are shut down only when a test started them.
  if (jobs::GetState() == JobsState::Running) jobs::Shutdown();
}

SdkHooks ServiceTest::Hooks() {
  SdkHooks hooks;
  hooks.createJsonDocument = &ravo::CreateJsonDocument;
  hooks.destroyJsonDocument = &ravo::DestroyJsonDocument;
  hooks.createWebRequest = &FakeWebRequests::Create;
  hooks.monotonicNanoseconds = &FakeClock::Now;
  return hooks;
}

// ASSERT_TRUE inside a void helper ends the current test when Init fails.
void ServiceTest::StartJobs() { ASSERT_TRUE(jobs::Init(1, nullptr, 0)); }

bool ServiceTest::PumpService(SubSystem& service, const std::function<bool()>& done) {
  return PumpAndTick(done, [&service] { service.tick(0.25f); });
}

bool ServiceTest::RegularPoolIsIdle() {
  WebRequestJobPool& pool = jobs::GetWebRequestJobPool(false);
  // Idle means no pending orders, every job number free, and then each job reporting idle.
  if (pool.PendingOrderCount() != 0 || pool.FreeJobNumbers().size() != pool.JobCount()) return false;
  for (std::uint32_t i = 0; i < pool.JobCount(); ++i) {
    if (!pool.GetJob(i)->IsIdle()) return false;
  }
  return true;
}

bool ServiceTest::PumpUntilDelivered(SubSystem& service) {
  return PumpService(service, [&service] { return service.getJobLink().IsIdle() && RegularPoolIsIdle(); });
}

bool ServiceTest::WaitUntilSent(const std::string& url) {
  return PumpMainQueue([&url] {
    // Matches the exact URL among every request sent so far.
    for (const SentRequest& sent : FakeWebRequests::Sent()) {
      if (sent.url == url) return true;
    }
    return false;
  });
}

// Static: VordaServices keeps pointing at them after a test.
AccountInfo& ServiceTest::Account() {
  static AccountInfo account;
  return account;
}

SharedSubSystemData& ServiceTest::Shared() {
  static SharedSubSystemData shared;
  return shared;
}

}  // namespace vorda::test

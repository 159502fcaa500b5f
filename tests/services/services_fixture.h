// The fixture for tests of the account and commerce services: a provider
// context with all of its services, the program's library hooks and the job
// system's one worker, driven the way the program's ticker drives it. Its
// requests go to the loopback fake of the online services over verified
// HTTPS, or, after UseInMemoryRequests, to in-memory web requests (which can
// also fail the transport itself). Wall and monotonic time come from one
// clock the test moves (ServiceClock); nothing waits for real seconds.
//
// Also at hand, from the SDK suite: LogRecorder (every library log line,
// sdk_test_support.h), StatusRecorder (attach it to a namespace's
// getStatusListeners, test_service.h) and FakeWebRequests (fake_web_request.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/fake_web_request.h"
#include "sdk/live_context_fixture.h"
#include "sdk/sdk_test_support.h"
#include "sdk/test_service.h"

namespace vorda::test {

// One clock behind both time hooks, so wall and monotonic seconds move
// together. The monotonic clock starts low (3 s), as right after boot.
class ServiceClock {
 public:
  static constexpr std::int64_t kStartWallSeconds = 1'700'000'000;
  static constexpr std::int64_t kStartMonotonicSeconds = 3;

  // Back to the start and installed as the wall and monotonic hooks.
  static void Install();
  static void Advance(std::int64_t seconds);
  static std::int64_t WallSeconds();
  static std::int64_t MonotonicNanoseconds();
};

// A request as it reached the services host, whichever the transport.
struct ServiceRequestSeen {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  // The lines the services set ("Authorization", "User-Agent",
  // "Content-Type", "Cache-Control") as "name: value", in order; the
  // transport's own lines (Host, Accept, Content-Length) left out.
  std::vector<std::string> ServiceLines() const;
};

class ServicesTest : public LiveContextTest {
 protected:
  static constexpr const char* kAccessToken = "injected-access-token";
  static constexpr const char* kRefreshToken = "injected-refresh-token";
  static constexpr const char* kUserAgent = "Tarvi Braxel Client 4.3.1 (test-app)";

  ServicesTest();

  // Every later request is an in-memory one; discovery answers the fake's
  // entries. Before the context is created.
  void UseInMemoryRequests();
  // The services' hosts reached through `connectTo` (curl's connect-to
  // form) from now on, the fake's CA still trusted. Before the context is created.
  void RouteHosts(const std::string& connectTo);
  // Discovery answers these entries instead (either transport).
  void AnswerDiscovery(const nlohmann::json& entries);
  // From now on `path` on the services host answers `status` with `body`,
  // as JSON (either transport).
  void Answer(const std::string& path, int status, const std::string& body);
  // From now on `path` on the services host answers `response`'s status,
  // headers and body (either transport; delays, stalls and drops only over HTTPS).
  void Answer(const std::string& path, const ravo::test::ScriptedResponse& response);

  // Creates the context and runs discovery; a failure fails the test.
  void StartContext();
  // Discovery answers "sso" and `entry`, the context starts and a user signs in.
  void StartSignedIn(const std::string& entry);
  // Signs in with injected tokens, the access token expiring in `accessExpiresIn` seconds.
  void SignIn(std::int64_t accessExpiresIn = 3600);
  // Signs in through sign-on's login, its answer `answer`; the outcome sign-on reports.
  StatusEventKind LogIn(const nlohmann::json& answer);
  // Signs the user out as sign-on does on a restart.
  void SignOut();
  // Moves the clock by `seconds`, then ticks once.
  void AdvanceAndTick(std::int64_t seconds);
  // Runs the main queue until `service` has no request left in flight or
  // waiting, without ticking, so a failure is seen before a tick recovers from it.
  bool WaitForAnswer(SubSystem& service);
  // Scripts `answer` at `path`, runs `command` and waits for its answer
  // without a tick: the command's refusal, or the status the answer left.
  ErrorStatus CommandAnswered(SubSystem& service, const std::string& path, const ravo::test::ScriptedResponse& answer,
                              const std::function<ErrorStatus()>& command);

  // The requests that reached `path` on the services host, in order.
  std::vector<ServiceRequestSeen> SentTo(const std::string& path);
  // Every library log line holding `text`, at any level.
  static std::vector<std::string> LinesHolding(const std::string& text);

  bool inMemory_ = false;
};

}  // namespace vorda::test

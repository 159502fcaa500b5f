// Presence heartbeat: tells the sign-on service that the signed-in user is
// still there, with an empty POST each time more than 30 whole seconds have
// passed since the countdown began or the last heartbeat was answered. It
// sends by itself from its tick; the program only starts, ticks and stops it.
//
// Threads: the ticking thread.
#pragma once

#include <cstdint>

#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct SsoHeartBeatTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::SsoHeartBeat;
  static constexpr const char* kModeNames[] = {"None", "CountDown", nullptr};
  // A DefaultSsoHeartBeat with an interval of 30 seconds.
  static SubSystem* Create();
};

// The countdown and the answer; how a heartbeat is sent is the derived class's.
class SsoHeartBeat : public StandardService<SsoHeartBeatTraits> {
 public:
  static constexpr std::uint32_t kCountDown = 1;

  // The countdown starts (from the context's current time) on the first
  // tick that sees a user signed in; a heartbeat goes out once the current
  // time is past its start or the last answered heartbeat by more than the interval.
  ErrorStatus tick(float deltaSeconds) override;
  // 201 restarts the countdown from the answer's time; 401 19, 403 18 (8
  // for a body that is not JSON), any other status 12.
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;

  // Sends one heartbeat; called only by the tick.
  virtual ErrorStatus SendHeartBeat() = 0;

 protected:
  std::int64_t lastHeartBeatTime_ = 0;     // seconds since 1970 on the context's clock
  std::uint32_t heartBeatIntervalSeconds_ = 30;
};

class DefaultSsoHeartBeat final : public SsoHeartBeat {
 public:
  // POST {sso}/presence/heartbeats without a body, under the bearer header.
  ErrorStatus SendHeartBeat() override;
};

}  // namespace vorda

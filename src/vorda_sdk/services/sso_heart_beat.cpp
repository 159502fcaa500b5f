/*
 * Sends the presence heartbeat from the service's own tick. RunCountDownSteps decides whether the
 * countdown runs. The tick then compares the context's current time with lastHeartBeatTime_ and
 * sends through the derived SendHeartBeat once the interval has passed. A 201 answer restarts the
 * countdown from the time of the answer.
 */
#include "vorda_sdk/services/sso_heart_beat.h"

#include "vorda_sdk/core/service_entry_points.h"
#include "vorda_sdk/services/sign_in_countdown.h"

namespace vorda {

SubSystem* SsoHeartBeatTraits::Create() { return SdkNew<DefaultSsoHeartBeat>(); }

ErrorStatus SsoHeartBeat::tick(float deltaSeconds) {
  const CountDownStep step = RunCountDownSteps(*this, deltaSeconds, kCountDown);
  const std::int64_t now = CurrentTime();
  // Starting the countdown sets its origin, so the first heartbeat waits a whole interval.
  if (step.started) lastHeartBeatTime_ = now;
  if (!step.check) return getErrorStatus();
  // The comparison is strict: with an interval of 30 and a start at 100, a tick at 130 sends
  // nothing and a tick at 131 sends.
  if (now > lastHeartBeatTime_ + static_cast<std::int64_t>(heartBeatIntervalSeconds_)) {
    return SetErrorStatus(SendHeartBeat());
  }
  return SetErrorStatus(ErrorStatus::Ok);
}

ErrorStatus SsoHeartBeat::handleWebResponse(WebRequest* webRequest) {
  const ErrorStatus prologue = ResponsePrologue(*webRequest);
  if (prologue != ErrorStatus::Ok) return prologue;
  const ErrorStatus denied = CheckAccessDenied(*webRequest);
  if (denied != ErrorStatus::Ok) return denied;
  if (webRequest->GetResponseCode() != 201) return ErrorStatus::WebResponse_UnexpectedResponseCode;
  lastHeartBeatTime_ = CurrentTime();
  completeCommand();
  // Setting kCountDown again keeps RunCountDownSteps from treating the next tick as a fresh start.
  setMode(kCountDown);
  return ErrorStatus::Ok;
}

ErrorStatus DefaultSsoHeartBeat::SendHeartBeat() {
  if (!BeginRequest("/presence/heartbeats")) return getErrorStatus();
  SetRequestHeaders({ServiceHeader::Authorization, ServiceHeader::UserAgent, ServiceHeader::ContentType});
  return SendRequest(WebRequestMethod::Post, kCountDown);
}

VORDA_SERVICE_ENTRY_POINTS(ssoHeartBeat, SsoHeartBeatTraits)

}  // namespace vorda

#include "vorda_sdk/services/sign_in_countdown.h"

#include "vorda_sdk/services/service_helpers.h"

namespace vorda {

CountDownStep RunCountDownSteps(SubSystem& service, float deltaSeconds, std::uint32_t countDown) {
  CountDownStep step;
  if (service.SubSystem::tick(deltaSeconds) != ErrorStatus::Ok) return step;
  const bool signedIn = IsSignedIn();
  const FsmState state = service.getFsm().getCurrent();
  if (state == FsmState::Ready && signedIn && service.getMode() != countDown) {
    service.setMode(countDown);
    step.started = true;
  } else if (state == FsmState::ResponsePending && !signedIn) {
    // The cancellation reaches the service later through its job link;
    // an answer that was already on its way is then refused as late.
    service.cancelJob();
    service.getFsm().setState(FsmState::Ready);
  }
  if (service.getMode() != countDown || state == FsmState::Offline || state == FsmState::ResponsePending) return step;
  if (!service.getDiscoveryEntry().discovered) {
    service.SetErrorStatus(ErrorStatus::DiscoveryError_NoServiceEndpoint);
    return step;
  }
  if (!signedIn) {
    service.getFsm().setState(FsmState::Ready);
    return step;
  }
  step.check = true;
  return step;
}

}  // namespace vorda

// The first steps of the ticks of the two services that act by themselves
// while a user is signed in (token refresh and the presence heartbeat):
// they count down in one mode, stop when the user signs out, and cancel a
// request of a user who is gone.
//
// Runs on the ticking thread, as the service's tick.
#pragma once

#include <cstdint>

#include "vorda_sdk/core/sub_system.h"

namespace vorda {

struct CountDownStep {
  bool started = false;  // the service entered the countdown in this tick
  bool check = false;    // the service goes on with its own check
};

// In this order: the base tick (a recoverable failure is cleared, TimeOut
// stores 2), stopping while a failure stays; a Ready service of a signed-in
// user enters `countDown`; a pending request of a signed-out user is
// cancelled and the service set Ready. Then it stops outside `countDown`
// and when the state was Offline or pending; without an endpoint it stores
// DiscoveryError_NoServiceEndpoint (which stays); with nobody signed in it
// sets the service Ready. Otherwise the service makes its own check.
CountDownStep RunCountDownSteps(SubSystem& service, float deltaSeconds, std::uint32_t countDown);

}  // namespace vorda

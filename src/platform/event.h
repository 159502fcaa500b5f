// Unnamed manual-reset events (CreateEventW with a null name, SetEvent,
// ResetEvent). On Linux an event is an eventfd that polls readable while the
// event is set, so WaitForSingleObject/WaitForMultipleObjects serve it like any
// other handle. Named events and auto-reset events are not offered here: a call
// asking for them fails with ERROR_INVALID_PARAMETER and a null handle.
#pragma once

#include "platform/handle.h"

namespace ravo::platform {

// A new event, set when `initialState` is true. `securityAttributes` is
// ignored (per-user objects only). Null with the last error on failure.
HANDLE CreateEventW(const void* securityAttributes, BOOL manualReset, BOOL initialState, const char16_t* name);

// Sets / clears the event; waiters of a set event all wake, as for a Windows
// manual-reset event. False (ERROR_INVALID_HANDLE) for a handle that is no event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

}  // namespace ravo::platform

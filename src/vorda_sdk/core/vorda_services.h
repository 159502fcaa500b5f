// The process-wide view of the active context's account, message system
// and running data, through which every service reads them. A provider
// context points it at its own records when it is created; when that
// context is destroyed it falls back to the library's global records, so it
// never points at freed memory.
//
// Set and read by the thread that drives the library; not locked.
#pragma once

#include <cstdint>

#include "vorda_sdk/core/error_status.h"
#include "vorda_sdk/core/message_system.h"
#include "vorda_sdk/core/shared_data.h"

namespace vorda {

class VordaServices {
 public:
  // The record, or null (with the assertion line) while none is set.
  static AccountInfo* getAccountInfo();
  static MessageSystem* getMessageSystem();
  static SharedSubSystemData* getSharedData();

  // Each ignores null and then answers false.
  static bool setAccountInfo(AccountInfo* accountInfo);
  static bool setMessageSystem(MessageSystem* messageSystem);
  static bool setSharedData(SharedSubSystemData* sharedData);

  // A record going away: each pointer that refers to `from` is set to `to`.
  static void replace(const AccountInfo* from, AccountInfo* to);
  static void replace(const MessageSystem* from, MessageSystem* to);
  static void replace(const SharedSubSystemData* from, SharedSubSystemData* to);

  // On the shared data; false (after the assertion line) without one. The
  // time is also read by threads that send telemetry while the library
  // ticks, so it is written and read atomically.
  static bool setCurrentTime(std::int64_t seconds);
  // The shared data's time of the last tick, 0 without shared data.
  static std::int64_t getCurrentTime();
  static bool incrementTickCount();
};

// The process-wide account as JSON to every registered service but sign-on,
// which sends it: the failure of the lowest service that refused it, or Ok.
ErrorStatus BroadcastAccountInfo();

}  // namespace vorda

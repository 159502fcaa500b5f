#include "yorl/yorl_manager.h"

#include <chrono>

namespace ravo {

std::shared_ptr<YorlManager> YorlManager::Instance() {
  static std::shared_ptr<YorlManager> instance(new YorlManager);
  return instance;
}

void YorlManager::SendTelemetry(int index, const std::string& payload) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(pendingMutex_);
  pending_.push_back(PendingTelemetry{index, payload, nextSequence_++, static_cast<std::int64_t>(seconds) * 1000});
}

std::vector<PendingTelemetry> YorlManager::PendingEvents() const {
  std::lock_guard lock(pendingMutex_);
  return pending_;
}

}  // namespace ravo

/*
 * Keeps one process-wide StartupHooks record behind a mutex; readers get a copy, so a hook such as
 * the hand-over runs without the lock held.
 */
#include "updater/startup_hooks.h"

#include <mutex>
#include <utility>

namespace ravo {

namespace {

std::mutex g_hooksMutex;  // guards g_hooks
StartupHooks g_hooks;

}  // namespace

void SetStartupHooks(StartupHooks hooks) {
  std::lock_guard lock(g_hooksMutex);
  g_hooks = std::move(hooks);
}

StartupHooks CurrentStartupHooks() {
  std::lock_guard lock(g_hooksMutex);
  return g_hooks;
}

bool HandOverToInstalledLauncher() {
  const auto handOver = CurrentStartupHooks().handOverToLauncher;
  return handOver && handOver();
}

}  // namespace ravo

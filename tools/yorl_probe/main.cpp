// Runs its arguments in order, each one step of the online-services layer's
// process-wide state, then returns from main (so the exit-time destructors run):
//   drm=<text>          the drm start option
//   sink=<file>         the category "vorda" writes to <file>
//   log=<level>:<text>  SdkLogAdapter(level, text)
//   mute                YorlManager::MuteLogging
//   report=<code>       TelemetryInterface::Report(code)
//   send=<index>[:<payload>]  YorlManager::SendTelemetry(index, payload), "{}" without one
//   await-agent=<ms>    waits up to <ms> for the crash agent's window; exit 4 if none
//   start=<storefront>  starts the layer as the start-up sequence does: start
//                       options from a block with the deployment's discovery
//                       host and the app id "yorl-probe" for every storefront,
//                       then InitYorl; prints "started" or "not started"
//   ready=<ms>          waits up to <ms> until telemetry is ready; exit 5 if not
//   flushing=<ms>       waits up to <ms> until a telemetry queue is flushing; exit 6 if none
//   settled=<ms>        waits up to <ms> until no telemetry queue is flushing; exit 6 if one still is
//   sleep=<ms>          waits <ms>
//   stop                TelemetryManager::Stop, as at the end of a run
// Exit 2 for an unknown step.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/category_logger.h"
#include "foundation/deployment_settings.h"
#include "foundation/process_facts.h"
#include "platform/window.h"
#include "vorda_sdk/core/online_services.h"
#include "vorda_sdk/core/telemetry.h"
#include "yorl/adapters.h"
#include "yorl/telemetry_interface.h"
#include "yorl/vorda_log.h"
#include "yorl/yorl_manager.h"
#include "yorl/yorl_start.h"

namespace {

bool AwaitAgent(std::chrono::milliseconds limit) {
  const auto title = ravo::launcher::CrashAgentWindowTitle(ravo::DrmStartOption());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ravo::platform::FindWindowW(ravo::launcher::kCrashAgentWindowClass, title.c_str())) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool AwaitReady(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ravo::YorlManager::Instance()->GetSdkState() != ravo::YorlManager::SdkState::TelemetryReady) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool StartLayer(const std::string& storefront) {
  const nlohmann::json block = {{"host", ravo::DeploymentSettings::Current().discoveryHost},
                                {"telK", "yorl-probe"},
                                {"epic", "yorl-probe"},
                                {"steam", "yorl-probe"}};
  return ravo::InitYorl(ravo::BuildYorlStartOptions(block, storefront));
}

// Whether a queue of the layer's telemetry service is flushing is `underWay`.
bool AwaitFlush(bool underWay, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto* telemetry = static_cast<vorda::Telemetry*>(vorda::OnlineServices::FindSubSystem(
        vorda::SubSystemId::Telemetry, ravo::YorlManager::Instance()->ContextId()));
    if (telemetry && telemetry->AnyQueueFlushing() == underWay) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::chrono::milliseconds Milliseconds(const std::string& text) {
  return std::chrono::milliseconds(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    const std::string_view step = arg.substr(0, eq);
    const std::string value(eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1));
    if (step == "drm") {
      ravo::SetDrmStartOption(value);
    } else if (step == "sink") {
      ravo::CategoryLogger::Instance()->AddFileSink(ravo::kVordaLogCategory, value);
    } else if (step == "log") {
      const auto colon = value.find(':');
      ravo::SdkLogAdapter(std::atoi(value.substr(0, colon).c_str()), value.substr(colon + 1).c_str());
    } else if (step == "mute") {
      ravo::YorlManager::Instance()->MuteLogging();
    } else if (step == "report") {
      ravo::launcher::TelemetryInterface::Report(static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10)));
    } else if (step == "send") {
      const auto colon = value.find(':');
      const std::string payload = colon == std::string::npos ? "{}" : value.substr(colon + 1);
      ravo::YorlManager::Instance()->SendTelemetry(std::atoi(value.substr(0, colon).c_str()), payload);
    } else if (step == "await-agent") {
      if (!AwaitAgent(Milliseconds(value))) return 4;
    } else if (step == "start") {
      std::cout << (StartLayer(value) ? "started" : "not started") << std::endl;
    } else if (step == "ready") {
      if (!AwaitReady(Milliseconds(value))) return 5;
    } else if (step == "flushing" || step == "settled") {
      if (!AwaitFlush(step == "flushing", Milliseconds(value))) return 6;
    } else if (step == "sleep") {
      std::this_thread::sleep_for(Milliseconds(value));
    } else if (step == "stop") {
      ravo::TelemetryManager::Instance().Stop();
    } else {
      return 2;
    }
  }
  return 0;
}

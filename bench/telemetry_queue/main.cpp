// The cost of queuing 500 events on a telemetry queue with retries: every
// event is inserted into the persisted file, which is read and rewritten
// whole each time, as the program's own hooks do it. Prints Google
// Benchmark's table and the shared result line of scripts/bench.sh (the
// wall seconds of 500 events, the peak resident memory).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "foundation/process_facts.h"
#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/telemetry_queue.h"
#include "yorl/adapters.h"
#include "yorl/json_adapters.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEvents = 500;
constexpr const char* kPayload =
    R"({"drm":"Steam","duration":1234,"launcherVersion":"1.0.0.1","os":"Windows 10","result":"success",)"
    R"("step":"download","url":"https://download.ravo.example/launcher/1.0.0.1/package.zip"})";

// A private data folder for the persisted file, removed at the end.
class BenchHome {
 public:
  BenchHome() {
    char pattern[] = "/tmp/ravo-bench-telemetry-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("RAVO_PLATFORM_ROOT", (root_ / "machine").c_str(), 1);
    ravo::SetDrmStartOption("Steam");
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  fs::path root_;
};

void InstallProgramHooks() {
  vorda::SdkHooks hooks;
  hooks.createJsonDocument = &ravo::CreateJsonDocument;
  hooks.destroyJsonDocument = &ravo::DestroyJsonDocument;
  hooks.loadGuaranteedTelemetry = &ravo::LoadGuaranteedTelemetry;
  hooks.saveGuaranteedTelemetry = &ravo::SaveGuaranteedTelemetry;
  vorda::InstallSdkHooks(hooks);
}

// A queue that keeps its events in the file and flushes by no rule of its own.
bool Configure(vorda::TelemetryQueue& queue, vorda::TelemetryEventTable& events) {
  vorda::JsonPtr<vorda::JsonDocument> document;
  vorda::JsonPtr<vorda::JsonObject> root;
  const char* config = R"({"queueId":"q1","name":"launcher","props":{"flushRetries":1},)"
                       R"("events":[{"eventId":"launcher-launched","name":"patcher:launcher_launched"}]})";
  if (!vorda::ParseJsonObject(config, document, root)) return false;
  vorda::DiscoveryEntry endpoint;
  endpoint.baseUrl = "https://services.ravo.example/telemetry/v1";
  return queue.SetQueueParameters(0, 0, *root, events, events.size(), 100, 1'700'000'000, "Application bench", endpoint,
                                  "Bench Agent", vorda::TelemetryLimits{});
}

void BM_Queue500EventsWithRetries(benchmark::State& state) {
  BenchHome home;
  InstallProgramHooks();
  vorda::TelemetryEventTable events;
  vorda::TelemetryEventEntry entry;
  entry.name = "patcher:launcher_launched";
  events.push_back(entry);
  for (auto _ : state) {
    state.PauseTiming();
    if (!ravo::SaveGuaranteedTelemetry(vorda::PersistedTelemetryList())) {
      state.SkipWithError("cannot write the persisted file");
      break;
    }
    vorda::TelemetryQueue queue(60);
    if (!Configure(queue, events)) {
      state.SkipWithError("the queue refused its configuration");
      break;
    }
    state.ResumeTiming();
    for (int i = 0; i < kEvents; ++i) {
      queue.QueueEvent(events[0].eventId.c_str(), events[0].name.c_str(), static_cast<std::uint64_t>(i + 1), kPayload,
                       1'700'000'000 + static_cast<std::uint64_t>(i), 1, 100);
    }
    state.PauseTiming();
    vorda::PersistedTelemetryList stored;
    if (!ravo::LoadGuaranteedTelemetry(stored) || stored.size() != static_cast<std::uint32_t>(kEvents)) {
      state.SkipWithError("the file does not hold every event");
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Queue500EventsWithRetries)->Unit(benchmark::kMillisecond)->Iterations(10);

// Google Benchmark's table, plus the result line of scripts/bench.sh.
class ResultLineReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_ = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
  }
  double seconds() const { return seconds_; }

 private:
  double seconds_ = -1.0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ResultLineReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.seconds() < 0) return 1;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("RAVO-BENCH telemetry_queue|ours|%.4f|%ld\n", reporter.seconds(), usage.ru_maxrss);
  return 0;
}

// Reading a catalog answer of 2,000 offers into the service's fixed-size
// records (parse, walk, copy into fields and lists) against nlohmann-json
// parsing the same text alone. Goal: the read takes at most twice as long.
// Also reading every key of a wide object through the adapters by index, as
// the record readers do, which must grow with the member count, not its
// square. Prints the result lines of scripts/bench.sh for the first pair.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/service_answers.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/services/catalog.h"
#include "yorl/json_adapters.h"

namespace {

constexpr std::size_t kOffers = 2000;

const std::string& CatalogAnswer() {
  static const std::string text = ravo::test::CatalogOffers(kOffers).dump();
  return text;
}

void BM_ParseAlone(benchmark::State& state) {
  const std::string& text = CatalogAnswer();
  for (auto _ : state) {
    nlohmann::json parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAlone)->Unit(benchmark::kMillisecond);

void BM_CatalogRead(benchmark::State& state) {
  vorda::SdkHooks hooks = vorda::InstalledSdkHooks();
  hooks.createJsonDocument = &ravo::CreateJsonDocument;
  hooks.destroyJsonDocument = &ravo::DestroyJsonDocument;
  vorda::InstallSdkHooks(hooks);
  const std::string& text = CatalogAnswer();
  vorda::Catalog catalog;
  for (auto _ : state) {
    if (catalog.ReadOffers(text.c_str()) != vorda::ErrorStatus::Ok || catalog.offers().size() != kOffers) {
      state.SkipWithError("the answer was not read");
      break;
    }
    state.PauseTiming();
    catalog.clearResults();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CatalogRead)->Unit(benchmark::kMillisecond);

// Every key of an object of `state.range(0)` members, by index.
void BM_KeysByIndex(benchmark::State& state) {
  const auto members = static_cast<int>(state.range(0));
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  vorda::JsonDocument* document = ravo::CreateJsonDocument();
  vorda::JsonObject* root = nullptr;
  if (!document->Parse(text.c_str()) || !document->GetRootObject(root)) state.SkipWithError("not parsed");
  for (auto _ : state) {
    std::size_t length = 0;
    for (std::uint32_t i = 0; root && i < root->Size(); ++i) length += root->GetKey(i).length();
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations() * members);
  ravo::DestroyJsonDocument(root);
  ravo::DestroyJsonDocument(document);
}
BENCHMARK(BM_KeysByIndex)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);

// Google Benchmark's table, plus the result lines of scripts/bench.sh.
class ResultLineReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
      times_[run.benchmark_name()] = {run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit};
    }
  }
  // Prints one line for `tool` from the benchmark `name`; false when it did not run.
  bool Print(const std::string& name, const char* tool) const {
    auto it = times_.find(name);
    if (it == times_.end()) return false;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("RAVO-BENCH catalog_read|%s|%.4f|%.4f|%ld\n", tool, it->second.first, it->second.second, usage.ru_maxrss);
    return true;
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;  // name -> (wall, CPU) seconds
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ResultLineReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const bool printed = reporter.Print("BM_CatalogRead", "ours");
  return reporter.Print("BM_ParseAlone", "nlohmann-json parse") && printed ? 0 : 1;
}

// Reading a catalog answer of 2,000 offers into the service's fixed-size
// records (parse, walk, copy into fields and lists) against nlohmann-json
// parsing the same text alone. Goal: the read takes at most twice as long.
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

BENCHMARK_MAIN();

// Loading the app configuration at start-up while the vault holds a fresh
// copy: the cost every start pays (goal: under 5 ms). The copy is the
// built-in default, encrypted with the user's persisted RSA key as in
// production; nothing is fetched.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "foundation/app_config.h"
#include "foundation/deployment_settings.h"
#include "foundation/vault.h"
#include "foundation/text.h"

namespace {

namespace fs = std::filesystem;

// A private home for the key store and the vault, removed at the end.
class BenchHome {
 public:
  BenchHome() {
    char pattern[] = "/tmp/ravo-bench-app-config-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("RAVO_PLATFORM_ROOT", (root_ / "machine").c_str(), 1);
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_LoadWithFreshCache(benchmark::State& state) {
  BenchHome home;
  auto vault = std::make_shared<ravo::Vault>();
  vault->SetLocation(home.root() / "vault", ravo::Utf8ToUtf16(ravo::DeploymentSettings::Current().vaultKeyName));
  ravo::SetProcessVault(vault);
  int fetches = 0;
  ravo::AppConfigFetch fetch = [&](const std::string&, const std::string&) {
    ++fetches;
    return std::optional<std::string>();
  };
  ravo::LoadAppConfig(false, fetch);  // no cache yet: stores the default
  const int fetchesBefore = fetches;
  for (auto _ : state) {
    ravo::LoadAppConfig(false, fetch);
  }
  if (fetches != fetchesBefore) state.SkipWithError("the cache was not fresh");
  ravo::SetProcessVault(nullptr);
}
BENCHMARK(BM_LoadWithFreshCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

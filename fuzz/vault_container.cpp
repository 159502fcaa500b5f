// The vault container ("user.dat") as a damaged disk or another program
// leaves it, masked or not: entries are read, one is replaced and read back,
// and every other entry that read before still reads the same. A container
// that has lost its directory is kept aside and the vault starts again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/vault.h"
#include "foundation/vault_cipher.h"
#include "support/fuzz_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char16_t* kKey = u"0123456789abcdef0123456789ABCDEF";
// Keys the program keeps, and short ones that fuzzed archives name easily.
constexpr const char* kEntries[] = {"patcher_configpatcher", "patcher_configpatcherts", "a", "k"};

ravo::Vault& TheVault() {
  static ravo::Vault* vault = [] {
    auto* made = new ravo::Vault;
    made->SetCipher(std::make_shared<ravo::AesEcbCipher>());
    made->SetLocation(ravo::fuzz::ScratchFolder() / "vault", kKey);
    made->SetLockTimeout(1000);
    return made;
  }();
  return *vault;
}

std::optional<std::string> Read(const char* key) {
  std::string text;
  if (!TheVault().ReadEntry(ravo::kVaultContainerName, key, text)) return std::nullopt;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path folder = ravo::fuzz::ScratchFolder() / "vault";
  fs::create_directories(folder);
  ravo::fuzz::WriteWholeFile(folder / ravo::kVaultContainerName, ravo::fuzz::AsText(data, size));
  try {
    std::optional<std::string> before[std::size(kEntries)];
    for (std::size_t i = 0; i < std::size(kEntries); ++i) before[i] = Read(kEntries[i]);
    if (!TheVault().WriteEntry(ravo::kVaultContainerName, "k", "replaced")) return 0;
    if (Read("k") != "replaced") std::abort();
    for (std::size_t i = 0; i < std::size(kEntries); ++i) {
      if (std::string(kEntries[i]) != "k" && before[i] && Read(kEntries[i]) != before[i]) std::abort();
    }
  } catch (const std::runtime_error&) {
    // "Cannot open vault": the container cannot be made readable.
  }
  return 0;
}

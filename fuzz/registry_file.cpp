// The registry stand-in's file as anyone with access to the user's files can
// write it: the key paths and value names it names are read back through
// every road the program reads values (wide and narrow, each type filter,
// sizes only, a short buffer, a long one).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "platform/registry.h"
#include "support/fuzz_support.h"

namespace p = ravo::platform;

namespace {

std::filesystem::path RegistryFile() { return ravo::fuzz::ScratchFolder() / "registry.json"; }

void ReadValue(const std::string& key, const std::string& name) {
  const p::WString wideKey = ravo::Utf8ToUtf16(key);
  const p::WString wideName = ravo::Utf8ToUtf16(name);
  for (p::DWORD filter : {p::RRF_RT_ANY, p::RRF_RT_REG_SZ, p::RRF_RT_REG_DWORD}) {
    p::DWORD type = 0;
    p::DWORD bytes = 0;
    (void)p::RegGetValueW(p::HKEY_LOCAL_MACHINE, wideKey, wideName, filter, &type, nullptr, &bytes);
    for (p::DWORD room : {p::DWORD{2}, p::DWORD{4096}}) {
      std::vector<std::uint8_t> buffer(room);
      bytes = room;
      // A value read whole must fit the buffer it was read into.
      if (p::RegGetValueW(p::HKEY_LOCAL_MACHINE, wideKey, wideName, filter, &type, buffer.data(), &bytes) == 0 &&
          bytes > room) {
        std::abort();
      }
      bytes = room;
      (void)p::RegGetValueA(p::HKEY_LOCAL_MACHINE, key, name, filter, &type, buffer.data(), &bytes);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("RAVO_REGISTRY_FILE", RegistryFile().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = ravo::fuzz::AsText(data, size);
  ravo::fuzz::WriteWholeFile(RegistryFile(), bytes);
  // The names the file itself holds, so the reads reach its values.
  std::vector<std::pair<std::string, std::string>> names = {{"HKLM\\Software\\KX\\RAVO Launcher", "InstallPath"}};
  const auto document = nlohmann::json::parse(bytes, nullptr, false);
  if (document.is_object()) {
    for (const auto& [key, values] : document.items()) {
      if (names.size() >= 8) break;
      names.emplace_back(key, "");
      if (!values.is_object()) continue;
      for (const auto& [name, value] : values.items()) {
        if (names.size() >= 8) break;
        names.emplace_back(key, name);
      }
    }
  }
  for (const auto& [key, name] : names) ReadValue(key, name);
  return 0;
}

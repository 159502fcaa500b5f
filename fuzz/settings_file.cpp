// "locale.json" as a user or a damaged disk leaves it: the language choice
// reads it (and rewrites it when it names no language), then a batch of
// changes is made and saved. GetLocale never throws; SettingsFile may throw
// only its documented exceptions, which a caller catches.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/settings_file.h"
#include "foundation/translator_wrapper.h"
#include "support/fuzz_support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravo::fuzz::UseScratchHome();
  ravo::SetPatcherPlatform("Tarvi Launcher");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = ravo::UserDataFolder(ravo::ProductFolderName) / "locale.json";
  if (file.parent_path().empty()) std::abort();
  const std::string_view bytes = ravo::fuzz::AsText(data, size);

  ravo::fuzz::WriteWholeFile(file, bytes);
  ravo::SettingsFile chosen;
  (void)ravo::GetLocale(chosen);

  ravo::fuzz::WriteWholeFile(file, bytes);
  ravo::SettingsFile settings;
  settings.Load(file);
  try {
    std::string text;
    (void)settings.GetString("locale", text);
    settings.BeginBatch();
    settings.SetString("locale", "en-GB");
    settings.Remove("version");
    settings.CommitBatch();
  } catch (const Json::LogicError&) {
    // A member that is an array or an object has no text.
  } catch (const std::runtime_error&) {
    // "Could not open file" and write failures of the save.
  }
  return 0;
}

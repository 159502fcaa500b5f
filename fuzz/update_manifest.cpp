// The update manifest as the download service (or anyone between) could send
// it: parsed from its file, then the fields the update flows act on first.
#include <cstdint>

#include "support/fuzz_support.h"
#include "foundation/text.h"
#include "updater/downloader.h"
#include "updater/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = ravo::fuzz::ScratchFolder() / "ravo_installer.json";
  ravo::fuzz::WriteWholeFile(file, ravo::fuzz::AsText(data, size));
  ravo::UpdateManifest manifest;
  if (!ravo::ParseManifest(file, manifest)) return 0;
  (void)ravo::RollbackDue(manifest);
  for (const std::string* uri : {&manifest.installer_uri, &manifest.patcher_uri}) {
    if (ravo::IsAllowedUpdateUrl(ravo::Utf8ToUtf16(*uri))) (void)ravo::FileNameFromUrl(*uri);
  }
  return 0;
}

// "launcher.json" beside the program, as a Steam or Epic install (or anyone
// who can write into it) leaves it: the start-up step reads it and hands a
// package to the installer only when it names a zip inside the folder whose
// hash matches, with a usable version. The folder holds "pkg.zip" with known
// bytes, so inputs that name it with its hash reach the installer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/process_facts.h"
#include "support/fuzz_support.h"
#include "updater/local_packages.h"
#include "updater/version_folders.h"

namespace fs = std::filesystem;

namespace {

fs::path ProgramFolder() { return ravo::fuzz::ScratchFolder() / "program"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravo::fuzz::UseScratchHome();
  ravo::fuzz::UseScratchMachine();
  ravo::SetPatcherPlatform("Steam");
  fs::create_directories(ProgramFolder());
  ravo::fuzz::WriteWholeFile(ProgramFolder() / "pkg.zip", "local package");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ravo::fuzz::WriteWholeFile(ProgramFolder() / "launcher.json", ravo::fuzz::AsText(data, size));
  ravo::ResolveSourceDirectoryIn(ProgramFolder(), [](const ravo::platform::WString& zip, const std::string& version,
                                                     const std::string&) {
    // Only the package inside the folder, under a version a folder may be named after.
    const std::string cut = version.substr(0, version.find('-'));
    if (fs::path(zip).parent_path() != ProgramFolder() || !ravo::IsStrictVersionText(cut)) std::abort();
  });
  return 0;
}

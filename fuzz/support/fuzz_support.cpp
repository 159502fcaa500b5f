/*
 * Lays out each fuzz target's files and environment under one temporary folder per process. Every
 * helper goes through ScratchFolder, whose first call creates the folder and registers its removal
 * at exit. The helpers then write inputs whole and point the home and machine variables inside the
 * folder.
 */
#include "support/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ravo::fuzz {

namespace fs = std::filesystem;

const fs::path& ScratchFolder() {
  // Never destroyed: the exit handler that removes the folder runs after the
  // destructors of statics made later than it, this one included.
  static const fs::path* const folder = [] {
    std::string pattern = (fs::temp_directory_path() / "ravo-fuzz-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable buffer.
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(ScratchFolder(), ec);
    });
    return new fs::path(pattern);
  }();
  return *folder;
}

void WriteWholeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, so a failed final flush also aborts.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

void UseScratchHome() {
  const fs::path home = ScratchFolder() / "home";
  fs::create_directories(home / ".config");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
}

fs::path UseScratchMachine() {
  const fs::path machine = ScratchFolder() / "machine";
  fs::create_directories(machine);
  // Replaces the folder's permissions with exactly owner read, write and execute, leaving none for
  // group or others.
  fs::permissions(machine, fs::perms::owner_all);
  ::setenv("RAVO_PLATFORM_ROOT", machine.c_str(), 1);
  return machine;
}

}  // namespace ravo::fuzz

// Test helper: completes the update staged for the own store, as the next
// start of the program does before it starts the launcher.
//
//   completion_probe LOGFILE
//
// Works on the stand-in machine of the environment, with the main log in
// LOGFILE. Prints "staged" when an update is still staged afterwards (its
// ".complete" is there), else "none".
#include <cstdio>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "updater/staged_update.h"
#include "updater/version_folders.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: completion_probe LOGFILE\n");
    return 2;
  }
  ravo::SetPatcherPlatform("Tarvi Launcher");
  ravo::Logger::Instance().SetPath(argv[1]);
  ravo::Logger::Instance().Open(false);
  bool rollback = false;
  ravo::CompleteStagedUpdate(rollback);
  const bool staged = ravo::IsRegularFile(ravo::WritableTempFolder() / "KXUPD" / ravo::kCompleteMarker);
  std::printf("%s\n", staged ? "staged" : "none");
  return 0;
}

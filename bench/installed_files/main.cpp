// Checks a launcher folder against its ".crcmap" the way the launcher start
// does when 'C' is held: every listed file's CRC-32 on the worker pool.
#include <cstdio>

#include "updater/installed_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <launcher folder>\n", argv[0]);
    return 2;
  }
  ravo::InstalledFilesCheckOptions options;
  options.idleWaitMilliseconds = 600000;
  return ravo::VerifyInstalledFiles(argv[1], false, options) ? 0 : 1;
}

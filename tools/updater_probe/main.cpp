// Test helper: a second process with a background updater of its own.
//
//   updater_probe STOREFRONT LOGFILE [FILE_SIZE_LIMIT]
//
// Runs the updater's loop for the storefront on the stand-in machine of the
// environment (RAVO_PLATFORM_ROOT, HOME, the XDG folders; the download
// service through RAVO_CONNECT_TO and RAVO_EXTRA_CA_FILE), with the main log
// in LOGFILE. Each line "manual" on standard input asks for a manual check;
// the launcher messages and results of the check are printed as
// "message <number>" and "result <version>", then "checked". The end of
// standard input quits the loop and the program. With FILE_SIZE_LIMIT no
// file of the process can grow past that many bytes, as on a full disk.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "platform/event.h"
#include "updater/background_updater.h"

using namespace ravo;
using namespace ravo::platform;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: updater_probe STOREFRONT LOGFILE [FILE_SIZE_LIMIT]\n");
    return 2;
  }
  if (argc == 4) {
    // A write past the limit then fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = std::stoull(argv[3]);
    const rlimit bound{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) return 2;
  }
  SetPatcherPlatform(argv[1]);
  Logger::Instance().SetPath(argv[2]);
  Logger::Instance().Open(false);

  UniqueHandle update(CreateEventW(nullptr, 1, 0, nullptr));
  UniqueHandle quit(CreateEventW(nullptr, 1, 0, nullptr));
  UniqueHandle manual(CreateEventW(nullptr, 1, 0, nullptr));
  BackgroundUpdaterHooks hooks;
  hooks.startDelay = std::chrono::milliseconds(0);
  hooks.downloader.hasDefaultRoute = [] { return true; };
  hooks.downloader.sleep = [](std::chrono::seconds) {};
  hooks.checkEnded = [] {
    std::printf("checked\n");
    std::fflush(stdout);
  };
  installer::BackgroundUpdater updater(std::string(argv[1]) == "Tarvi Launcher", hooks);
  std::thread loop([&] {
    updater.Run(update.get(), quit.get(), manual.get(), 900, UserDataFolder(std::string(ProductFolderName)), {},
                [](const std::string& version) { std::printf("result %s\n", version.c_str()); },
                [](int message) { std::printf("message %d\n", message); });
  });
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "manual") SetEvent(manual.get());
  }
  SetEvent(quit.get());
  loop.join();
  return 0;
}

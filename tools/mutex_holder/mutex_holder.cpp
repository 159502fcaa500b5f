// Test helper: a second process for named mutexes.
//
//   mutex_holder hold NAME...   creates each mutex, prints "NAME <last error>"
//                               per name and "ready", then holds them until
//                               its standard input ends (or it is killed)
//   mutex_holder probe NAME     prints "exists" or "absent" (OpenMutexW)
//
// Names are ASCII. The stand-in machine comes from RAVO_PLATFORM_ROOT.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace {

ravo::platform::WString Wide(const std::string& ascii) { return ravo::platform::WString(ascii.begin(), ascii.end()); }

}  // namespace

int main(int argc, char** argv) {
  using namespace ravo::platform;
  if (argc < 3) {
    std::fprintf(stderr, "usage: mutex_holder hold NAME... | probe NAME\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "probe") {
    HANDLE h = OpenMutexW(MUTEX_ALL_ACCESS, 0, Wide(argv[2]));
    std::printf("%s\n", h ? "exists" : "absent");
    if (h) CloseHandle(h);
    return 0;
  }
  if (mode != "hold") return 2;
  std::vector<HANDLE> held;
  for (int i = 2; i < argc; ++i) {
    HANDLE h = CreateMutexW(nullptr, 1, Wide(argv[i]));
    std::printf("%s %u\n", argv[i], h ? GetLastError() : 0xFFFFFFFFu);
    if (h) held.push_back(h);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (HANDLE h : held) CloseHandle(h);
  return 0;
}

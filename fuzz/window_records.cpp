// A window record as anyone with access to the user's files can write it in
// the machine's "windows" folder: read back through every call that reads
// records (FindWindowW over all of them, the title and the owner of one
// window). The record's owner has no listener, so FindWindowW also removes
// it as an ended process's file; the next input writes it again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/machine.h"
#include "platform/window.h"
#include "support/fuzz_support.h"

namespace p = ravo::platform;

namespace {

constexpr std::uint32_t kOwnerPid = 4242;
constexpr std::uint32_t kWindowId = 7;

std::filesystem::path RecordFile() {
  return p::MachineFolder("windows") / (std::to_string(kOwnerPid) + "-" + std::to_string(kWindowId) + ".rec");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("RAVO_PLATFORM_ROOT", (ravo::fuzz::ScratchFolder() / "machine").c_str(), 1);
  if (p::MachineFolder("windows").empty()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ravo::fuzz::WriteWholeFile(RecordFile(), ravo::fuzz::AsText(data, size));
  const auto hwnd = reinterpret_cast<p::HWND>((std::uintptr_t{kOwnerPid} << 32) | kWindowId);
  const p::WString title = p::GetWindowTextW(hwnd);
  p::DWORD pid = 0;
  const p::DWORD thread = p::GetWindowThreadProcessId(hwnd, &pid);
  // A record is accepted whole or not at all: a window has an owning thread
  // and process, and no window text holds NUL.
  if (thread != 0 && pid != kOwnerPid) std::abort();
  if (thread == 0 && (pid != 0 || !title.empty())) std::abort();
  if (title.find(u'\0') != p::WString::npos) std::abort();
  (void)p::FindWindowW(nullptr, title.c_str());
  return 0;
}

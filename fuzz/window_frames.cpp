// The frames of the cross-process window messages as a hostile program of the
// same user sends them: straight to this process's listener socket, to a
// published window whose procedure behaves as the program's do (it reads the
// bytes of WM_COPYDATA and leaves the rest to DefWindowProcW; closing is
// refused so the window outlives every input).
//
// Input: packets, each a 16-bit little-endian length and that many bytes,
// sent in order on one connection. The window handle field of the first
// packet (the request header, bytes 24..31) is XORed with the real window's
// handle, so zero there addresses the window and the fuzzer can still aim
// elsewhere.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/machine.h"
#include "platform/window.h"
#include "platform/window_internal.h"
#include "support/fuzz_support.h"

namespace p = ravo::platform;

namespace {

constexpr std::size_t kHwndOffset = 24;
p::HWND g_window = nullptr;
std::string g_socket;

p::LRESULT ProgramLikeProc(p::HWND hwnd, p::UINT msg, p::WPARAM wParam, p::LPARAM lParam) {
  if (msg == p::WM_CLOSE) return 0;
  if (msg == p::WM_COPYDATA) {
    const auto* copy = reinterpret_cast<const p::COPYDATASTRUCT*>(lParam);
    const auto* bytes = static_cast<const unsigned char*>(copy->lpData);
    unsigned sum = 0;
    for (p::DWORD i = 0; i < copy->cbData; ++i) sum += bytes[i];
    return static_cast<p::LRESULT>(sum);
  }
  return p::DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The window's thread: creates it, then pumps for the life of the process.
void RunWindowThread(std::promise<p::HWND> created) {
  p::WNDCLASSEXW wc;
  wc.lpfnWndProc = ProgramLikeProc;
  wc.lpszClassName = u"ravofuzzwindow";
  p::RegisterClassExW(&wc);
  created.set_value(p::CreateWindowExW(0, u"ravofuzzwindow", u"fuzz", p::WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                       nullptr, nullptr));
  p::MSG msg;
  for (;;) {
    // A posted WM_QUIT ends no loop here: the window must serve every input.
    if (p::GetMessageW(&msg, nullptr, 0, 0) < 0) continue;
    p::DispatchMessageW(&msg);
  }
}

bool SendPacket(int fd, const std::uint8_t* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("RAVO_PLATFORM_ROOT", (ravo::fuzz::ScratchFolder() / "machine").c_str(), 1);
  std::promise<p::HWND> created;
  auto window = created.get_future();
  std::thread(RunWindowThread, std::move(created)).detach();  // pumps until the process ends
  g_window = window.get();
  if (g_window == nullptr) std::abort();
  g_socket = (p::MachineFolder("windows") / (std::to_string(::getpid()) + ".sock")).string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, g_socket.c_str(), g_socket.size() + 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();

  bool first = true;
  for (std::size_t at = 0; at + 2 <= size;) {
    std::size_t length = data[at] | (data[at + 1] << 8);
    at += 2;
    if (length > size - at) length = size - at;
    std::string packet(reinterpret_cast<const char*>(data + at), length);
    at += length;
    if (first && packet.size() >= kHwndOffset + 8) {
      std::uint64_t hwnd = 0;
      std::memcpy(&hwnd, packet.data() + kHwndOffset, 8);
      hwnd ^= reinterpret_cast<std::uintptr_t>(g_window);
      std::memcpy(packet.data() + kHwndOffset, &hwnd, 8);
    }
    first = false;
    if (!SendPacket(fd, reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size())) break;
  }
  // No more packets: the listener either answers or drops the connection.
  ::shutdown(fd, SHUT_WR);
  pollfd reply{fd, POLLIN, 0};
  if (::poll(&reply, 1, 15000) == 1) {
    char answer[256];
    (void)::recv(fd, answer, sizeof answer, 0);
  }
  ::close(fd);
  // The input is over once its worker is: libFuzzer's leak check right after
  // it then finds nothing of it held but what the window still does.
  p::window_detail::WaitUntilWindowRequestsServed();
  // Every send is answered by now, so only the copy that the window's
  // procedure may still be reading (a send that gave up meanwhile) is left.
  if (p::window_detail::LiveCarriedCopies() > 1) std::abort();
  return 0;
}

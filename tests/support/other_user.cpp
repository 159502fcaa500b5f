/*
 * Checks that a window's owner refuses a post from another user. It opens the path to the owner's
 * socket, then forks a child that drops to uid/gid 65534 and sends one request in the layer's own
 * frame. The child's exit status is the verdict: 0 only for a full reply whose second word is 0
 * and whose third is ERROR_ACCESS_DENIED.
 */
#include "support/other_user.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/window_frame.h"

namespace ravo::test {

bool PostAsAnotherUserIsRefused(const std::filesystem::path& machine, const std::filesystem::path& temp,
                                platform::HWND hwnd, platform::UINT msg, platform::WPARAM wParam) {
  // Each folder from machine/windows up to, but not including, the parent of temp gets 0711, so
  // the dropped child can pass through to the socket without being able to list the folders.
  for (auto p = machine / "windows"; p != temp.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0711);
  // The owner is the upper 32 bits of the handle. For example, handle 0x0000000500000001 leads to
  // socket "5.sock".
  const auto owner = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(hwnd)) >> 32;
  const auto socketPath = (machine / "windows" / (std::to_string(owner) + ".sock")).string();
  ::chmod(socketPath.c_str(), 0666);
  WindowRequest post;
  post.hwnd = hwnd;
  post.msg = msg;
  post.wParam = wParam;
  const std::string request = WindowRequestHeader(post);
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid the child could no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::uint32_t reply[6] = {};
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n != static_cast<ssize_t>(sizeof reply)) ::_exit(20);
    ::_exit(reply[1] == 0 && reply[2] == platform::ERROR_ACCESS_DENIED ? 0 : 12);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ravo::test

/*
 * Talks to a process's window listener over a Unix socket. ConnectToWindowListener opens a
 * sequenced-packet connection to machine/windows/<pid>.sock. ExchangeWindowRequest sends a fixed
 * 64-byte header from WindowRequestHeader, then the payload in packets of up to 32 KiB. It then
 * waits for a single 24-byte reply. Any failed send, time-out, short reply or wrong magic yields
 * std::nullopt.
 */
#include "support/window_frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ravo::test {

std::string WindowRequestHeader(const WindowRequest& request) {
  // magic, kind, flags, time-out, infinite, message, window, wParam, lParam,
  // copy-data tag, copy-data size, has-copy-data.
  struct {
    std::uint32_t magic = 0x4D575652;
    std::uint32_t kind, flags = 0, timeoutMs, infinite = 0, msg;
    std::uint64_t hwnd, wParam;
    std::int64_t lParam = 0;
    std::uint64_t tag = 0;
    std::uint32_t copyDataBytes, hasCopyData;
  } header;
  // Field sizes add up to 64 with no padding: six 32-bit fields, four 64-bit fields and two more
  // 32-bit fields. The struct is copied out in native byte order.
  static_assert(sizeof header == 64);
  header.kind = request.kind;
  header.timeoutMs = request.timeoutMs;
  header.infinite = request.infinite ? 1 : 0;
  header.tag = request.copyDataTag;
  header.msg = request.msg;
  // The window handle travels as its pointer value, widened to 64 bits.
  header.hwnd = reinterpret_cast<std::uintptr_t>(request.hwnd);
  header.wParam = request.wParam;
  header.copyDataBytes = request.copyDataBytes;
  header.hasCopyData = request.hasCopyData ? 1 : 0;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

int ConnectToWindowListener(const std::filesystem::path& machine, std::uint32_t pid) {
  const std::string path = (machine / "windows" / (std::to_string(pid) + ".sock")).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating null must fit in sun_path; a longer path fails instead of being
  // cut short.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Sequenced packets keep message boundaries, so the header and each payload part arrive as
  // separate records. CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<WindowReply> ExchangeWindowRequest(int fd, const WindowRequest& request, std::string_view bytes,
                                                 std::chrono::milliseconds limit) {
  const std::string header = WindowRequestHeader(request);
  // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
  // process.
  if (::send(fd, header.data(), header.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(header.size())) {
    return std::nullopt;
  }
  constexpr std::size_t kPacket = 32 * 1024;
  // For example, 70000 bytes go out as 32768, 32768 and 4464.
  for (std::size_t sent = 0; sent < bytes.size(); sent += kPacket) {
    const std::size_t part = std::min(kPacket, bytes.size() - sent);
    if (::send(fd, bytes.data() + sent, part, MSG_NOSIGNAL) != static_cast<ssize_t>(part)) return std::nullopt;
  }
  // magic, ok, error, reserved, result.
  struct {
    std::uint32_t magic, ok, error, reserved;
    std::int64_t result;
  } reply{};
  static_assert(sizeof reply == 24);
  pollfd readable{fd, POLLIN, 0};
  // Waits up to `limit` for the reply; a time-out or poll error ends the exchange.
  if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  // The reply must be exactly 24 bytes and carry the same magic as the request header.
  if (::recv(fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply) || reply.magic != 0x4D575652) {
    return std::nullopt;
  }
  return WindowReply{reply.ok != 0, reply.error, reply.result};
}

}  // namespace ravo::test

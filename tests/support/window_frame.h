// The window layer's cross-process frames written by hand, as a peer that
// does not go through the layer writes them (a hostile program of the same
// user, a process of another user): the request header, and a connection to
// a process's listener socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window.h"

namespace ravo::test {

// What one request header says. `kind`: 1 post, 2 send, 3 is-hung.
struct WindowRequest {
  std::uint32_t kind = 1;
  platform::HWND hwnd = nullptr;
  platform::UINT msg = 0;
  platform::WPARAM wParam = 0;
  std::uint32_t timeoutMs = 1000;
  bool infinite = false;            // a send without time-out
  std::uint64_t copyDataTag = 0;    // dwData of WM_COPYDATA
  std::uint32_t copyDataBytes = 0;  // announced WM_COPYDATA size
  bool hasCopyData = false;
};

// What one reply packet says.
struct WindowReply {
  bool ok = false;
  std::uint32_t error = 0;
  std::int64_t result = 0;
};

// The header packet (64 bytes) of `request`.
std::string WindowRequestHeader(const WindowRequest& request);

// A blocking SOCK_SEQPACKET connection to the listener of process `pid` in
// the stand-in machine `machine`; -1 when it cannot be made.
int ConnectToWindowListener(const std::filesystem::path& machine, std::uint32_t pid);

// Sends the header of `request` and then `bytes` in packets of 32 KiB, as the
// layer does, on the connection `fd`, and waits up to `limit` for the reply.
// Nullopt when the listener closed the connection without one or none came
// in time.
std::optional<WindowReply> ExchangeWindowRequest(int fd, const WindowRequest& request, std::string_view bytes,
                                                 std::chrono::milliseconds limit);

}  // namespace ravo::test

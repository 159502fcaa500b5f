// The window layer's cross-process frames written by hand, as a peer that
// does not go through the layer writes them (a hostile program of the same
// user, a process of another user): the request header, and a connection to
// a process's listener socket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/window.h"

namespace ravo::test {

// What one request header says. `kind`: 1 post, 2 send, 3 is-hung.
struct WindowRequest {
  std::uint32_t kind = 1;
  platform::HWND hwnd = nullptr;
  platform::UINT msg = 0;
  platform::WPARAM wParam = 0;
  std::uint32_t timeoutMs = 1000;
  std::uint32_t copyDataBytes = 0;  // announced WM_COPYDATA size
  bool hasCopyData = false;
};

// The header packet (64 bytes) of `request`.
std::string WindowRequestHeader(const WindowRequest& request);

// A blocking SOCK_SEQPACKET connection to the listener of process `pid` in
// the stand-in machine `machine`; -1 when it cannot be made.
int ConnectToWindowListener(const std::filesystem::path& machine, std::uint32_t pid);

}  // namespace ravo::test

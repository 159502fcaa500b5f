// Acting as another user against this machine's windows: a forked child that
// drops to uid/gid 65534 and asks a window's owner, over the layer's own
// socket and frame, to post a message. Needs root (CI runs as root).
#pragma once

#include <filesystem>

#include "platform/window.h"

namespace ravo::test {

// Opens the machine folder and the owner's socket to the other user (only the
// peer check then stands between them), then posts `msg` to `hwnd` as that
// user. True when the owner answered with a refusal (ERROR_ACCESS_DENIED);
// false for any other outcome. `machine` is the stand-in machine's folder and
// `temp` the test's folder above it.
bool PostAsAnotherUserIsRefused(const std::filesystem::path& machine, const std::filesystem::path& temp,
                                platform::HWND hwnd, platform::UINT msg, platform::WPARAM wParam = 0);

}  // namespace ravo::test

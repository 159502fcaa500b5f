// UUID creation and formatting (UuidCreate, UuidToStringA, RpcStringFreeA).
//
// On Linux UuidCreate fills a version-4 random UUID from the kernel's random
// source. A failure can be injected through the stand-in machine: the fact
// "/failures/UuidCreate" (or "/failures/UuidToStringA") holds the status the
// call then returns, for example 1824 (RPC_S_UUID_LOCAL_ONLY).
#pragma once

#include <cstdint>

namespace ravo::platform {

using RPC_STATUS = long;
inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RPC_STATUS RPC_S_UUID_LOCAL_ONLY = 1824;
inline constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;

struct UUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

// RPC_S_OK with a fresh random UUID, or the injected status.
RPC_STATUS UuidCreate(UUID* uuid);

// RPC_S_OK with `*text` set to a new NUL-terminated lower-case 8-4-4-4-12 text
// that the caller frees with RpcStringFreeA; otherwise `*text` is null.
RPC_STATUS UuidToStringA(const UUID* uuid, unsigned char** text);

// Frees a text of UuidToStringA and nulls the pointer.
RPC_STATUS RpcStringFreeA(unsigned char** text);

}  // namespace ravo::platform

#include "platform/rpc.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/machine.h"

namespace ravo::platform {

namespace {

RPC_STATUS InjectedStatus(const char* call) {
  return MachineFact<RPC_STATUS>(std::string("/failures/") + call, RPC_S_OK);
}

bool FillRandom(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RPC_STATUS UuidCreate(UUID* uuid) {
  if (uuid == nullptr) return RPC_S_OUT_OF_MEMORY;
  if (RPC_STATUS injected = InjectedStatus("UuidCreate"); injected != RPC_S_OK) return injected;
  if (!FillRandom(uuid, sizeof *uuid)) return RPC_S_UUID_NO_ADDRESS;
  uuid->Data3 = static_cast<std::uint16_t>((uuid->Data3 & 0x0FFF) | 0x4000);      // version 4
  uuid->Data4[0] = static_cast<std::uint8_t>((uuid->Data4[0] & 0x3F) | 0x80);     // RFC 4122 variant
  return RPC_S_OK;
}

RPC_STATUS UuidToStringA(const UUID* uuid, unsigned char** text) {
  if (text == nullptr) return RPC_S_OUT_OF_MEMORY;
  *text = nullptr;
  if (uuid == nullptr) return RPC_S_OUT_OF_MEMORY;
  if (RPC_STATUS injected = InjectedStatus("UuidToStringA"); injected != RPC_S_OK) return injected;
  auto* out = new (std::nothrow) unsigned char[37];
  if (out == nullptr) return RPC_S_OUT_OF_MEMORY;
  const auto& d = uuid->Data4;
  std::snprintf(reinterpret_cast<char*>(out), 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(uuid->Data1), static_cast<unsigned>(uuid->Data2),
                static_cast<unsigned>(uuid->Data3), d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
  *text = out;
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeA(unsigned char** text) {
  if (text != nullptr) {
    delete[] *text;
    *text = nullptr;
  }
  return RPC_S_OK;
}

}  // namespace ravo::platform

// The IPv4 routing table (GetIpForwardTable).
//
// On Linux the rows come from /proc/net/route (the main table of the
// process's network namespace). The stand-in machine's fact
// "/network/ipv4_routes" (an array of destination texts such as "0.0.0.0")
// replaces them; "/failures/GetIpForwardTable" (an error code) makes the call
// fail with it.
#pragma once

#include "platform/types.h"

namespace ravo::platform {

using ULONG = std::uint32_t;
inline constexpr ULONG ERROR_NO_DATA = 232;

// One route; addresses in network byte order, as Windows keeps them.
struct MIB_IPFORWARDROW {
  DWORD dwForwardDest;
  DWORD dwForwardMask;
  DWORD dwForwardPolicy;
  DWORD dwForwardNextHop;
  DWORD dwForwardIfIndex;
  DWORD dwForwardType;
  DWORD dwForwardProto;
  DWORD dwForwardAge;
  DWORD dwForwardNextHopAS;
  DWORD dwForwardMetric1;
  DWORD dwForwardMetric2;
  DWORD dwForwardMetric3;
  DWORD dwForwardMetric4;
  DWORD dwForwardMetric5;
};
static_assert(sizeof(MIB_IPFORWARDROW) == 56);

// The table is a DWORD row count followed by the rows (sizeof(DWORD) + n * 56
// bytes). With `table` null or `*size` too small: ERROR_INSUFFICIENT_BUFFER
// (122) and the size needed. No routes at all: ERROR_NO_DATA. Else
// NO_ERROR (0) with the table written. `sort` is accepted and ignored.
ULONG GetIpForwardTable(void* table, ULONG* size, BOOL sort);

}  // namespace ravo::platform

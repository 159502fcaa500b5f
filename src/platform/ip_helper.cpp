/*
 * Builds the IPv4 route list for GetIpForwardTable. A non-zero "/failures/GetIpForwardTable"
 * machine fact is returned as the error before any routes are read. ReadRoutes takes the rows from
 * the "/network/ipv4_routes" fact when it is an array, and otherwise from /proc/net/route.
 * GetIpForwardTable writes a count followed by the rows, and reports the size it needs when the
 * buffer is missing or too small.
 */
#include "platform/ip_helper.h"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace ravo::platform {

namespace {

std::vector<MIB_IPFORWARDROW> ReadRoutes() {
  std::vector<MIB_IPFORWARDROW> rows;
  auto facts = MachineFacts();
  nlohmann::json::json_pointer pointer("/network/ipv4_routes");
  // When the fact is an array only destinations are filled and the other fields stay 0. An empty
  // array gives no rows; /proc is not read then.
  if (facts.contains(pointer) && facts.at(pointer).is_array()) {
    for (const auto& dest : facts.at(pointer)) {
      in_addr address{};
      // Entries that are not strings or not dotted IPv4 text are skipped.
      if (!dest.is_string() || ::inet_pton(AF_INET, dest.get<std::string>().c_str(), &address) != 1) continue;
      MIB_IPFORWARDROW row{};
      row.dwForwardDest = address.s_addr;
      rows.push_back(row);
    }
    return rows;
  }
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT,
  // addresses as hex of the network-order value.
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    // Lines with fewer than eight fields are skipped.
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    try {
      MIB_IPFORWARDROW row{};
      // The hex text is read as an integer in the same byte order the kernel printed, so no byte
      // swap is done.
      row.dwForwardDest = static_cast<DWORD>(std::stoul(dest, nullptr, 16));
      row.dwForwardNextHop = static_cast<DWORD>(std::stoul(gateway, nullptr, 16));
      row.dwForwardMask = static_cast<DWORD>(std::stoul(mask, nullptr, 16));
      // The metric is decimal.
      row.dwForwardMetric1 = static_cast<DWORD>(std::stoul(metric));
      rows.push_back(row);
    } catch (const std::exception&) {
      // A line that is not a route is skipped.
    }
  }
  return rows;
}

}  // namespace

ULONG GetIpForwardTable(void* table, ULONG* size, BOOL /*sort*/) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  if (ULONG injected = MachineFact<ULONG>("/failures/GetIpForwardTable", 0); injected != 0) return injected;
  auto rows = ReadRoutes();
  // ERROR_NO_DATA comes before any size check, so an empty table never asks for a buffer.
  if (rows.empty()) return ERROR_NO_DATA;
  // For 3 rows this is 4 + 3 * 56 = 172 bytes.
  const auto needed = static_cast<ULONG>(sizeof(DWORD) + rows.size() * sizeof(MIB_IPFORWARDROW));
  if (table == nullptr || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto* out = static_cast<unsigned char*>(table);
  const auto count = static_cast<DWORD>(rows.size());
  // memcpy is used because the caller's buffer need not be aligned for DWORD.
  std::memcpy(out, &count, sizeof count);
  std::memcpy(out + sizeof count, rows.data(), rows.size() * sizeof(MIB_IPFORWARDROW));
  *size = needed;
  return 0;
}

}  // namespace ravo::platform

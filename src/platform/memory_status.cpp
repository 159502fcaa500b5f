/*
 * Fills MEMORYSTATUSEX either from the machine fact "/memory" or from /proc/meminfo parsed by
 * ReadMeminfo. The failure fact is checked before any reading.
 */
#include "platform/memory_status.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/machine.h"

namespace ravo::platform {

namespace {

// The "Name: value kB" lines of /proc/meminfo, in bytes.
std::map<std::string, std::uint64_t> ReadMeminfo() {
  std::map<std::string, std::uint64_t> values;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t value = 0;
    std::string unit;
    // Lines without a name and a number are skipped.
    if (!(fields >> name >> value)) continue;
    fields >> unit;
    if (!name.empty() && name.back() == ':') name.pop_back();
    // A "kB" value is scaled: "MemTotal: 16384 kB" becomes 16777216. Unitless counts such as
    // HugePages_Total stay as they are.
    values[name] = unit == "kB" ? value * 1024 : value;
  }
  return values;
}

}  // namespace

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (MachineFact<bool>("/failures/GlobalMemoryStatusEx", false)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // The zero-fill below also clears dwLength, so it is saved here and restored.
  const DWORD length = status->dwLength;
  *status = MEMORYSTATUSEX{};
  status->dwLength = length;
  auto facts = MachineFacts();
  // A key missing from the fact object reads as 0.
  if (facts.contains("memory") && facts["memory"].is_object()) {
    const auto& m = facts["memory"];
    status->dwMemoryLoad = m.value("load", 0u);
    status->ullTotalPhys = m.value("total_phys", std::uint64_t{0});
    status->ullAvailPhys = m.value("avail_phys", std::uint64_t{0});
    status->ullTotalPageFile = m.value("total_page_file", std::uint64_t{0});
    status->ullAvailPageFile = m.value("avail_page_file", std::uint64_t{0});
  } else {
    auto info = ReadMeminfo();
    // A zero total would divide by zero in the load computation below.
    if (!info.count("MemTotal") || info["MemTotal"] == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::uint64_t total = info["MemTotal"];
    // Older kernels lack MemAvailable, so MemFree stands in for it.
    std::uint64_t avail = info.count("MemAvailable") ? info["MemAvailable"] : info["MemFree"];
    // Clamping keeps total - avail from wrapping below zero.
    if (avail > total) avail = total;
    status->ullTotalPhys = total;
    status->ullAvailPhys = avail;
    // A missing swap entry reads as 0 through operator[], so the page file then equals physical
    // memory.
    status->ullTotalPageFile = total + info["SwapTotal"];
    status->ullAvailPageFile = avail + info["SwapFree"];
    // For example, 16 GiB total and 4 GiB available give 12 * 100 / 16 = 75.
    status->dwMemoryLoad = static_cast<DWORD>((total - avail) * 100 / total);
  }
  // A 64-bit process's address space, as Windows reports it for user mode.
  status->ullTotalVirtual = 0x7FFFFFFE0000ull;
  status->ullAvailVirtual = status->ullTotalVirtual;
  return 1;
}

}  // namespace ravo::platform

// The memory status (GlobalMemoryStatusEx).
//
// On Linux: /proc/meminfo. Physical = MemTotal / MemAvailable; the page file
// stands for the commit limit as on Windows: physical plus swap (MemTotal +
// SwapTotal, MemAvailable + SwapFree). The load is the used share of physical
// memory in percent. The stand-in machine's fact "/memory" (an object with
// "load", "total_phys", "avail_phys", "total_page_file", "avail_page_file" in
// bytes) replaces the reading; "/failures/GlobalMemoryStatusEx" true makes the
// call fail.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace ravo::platform {

struct MEMORYSTATUSEX {
  DWORD dwLength;  // set to sizeof(MEMORYSTATUSEX) by the caller
  DWORD dwMemoryLoad;
  std::uint64_t ullTotalPhys;
  std::uint64_t ullAvailPhys;
  std::uint64_t ullTotalPageFile;
  std::uint64_t ullAvailPageFile;
  std::uint64_t ullTotalVirtual;
  std::uint64_t ullAvailVirtual;
  std::uint64_t ullAvailExtendedVirtual;
};

// TRUE with the status filled; FALSE (ERROR_INVALID_PARAMETER) for a wrong
// dwLength, or when the status cannot be read.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

}  // namespace ravo::platform

// The table of resources built into the program, generated at build time from
// resources/resources.list (see cmake/ResourceList.cmake). Read it through
// platform/resources.h; only the generated source defines these.
#pragma once

#include <cstddef>

namespace ravo::platform::detail {

struct ResourceRecord {
  unsigned type;
  unsigned id;
  const unsigned char* data;
  std::size_t size;
};

// kResourceCount records, then one all-zero record.
extern const ResourceRecord kResourceTable[];
extern const std::size_t kResourceCount;

}  // namespace ravo::platform::detail

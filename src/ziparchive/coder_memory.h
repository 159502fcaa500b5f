// Accounting of the memory that the compression libraries hold for coders.
// Every allocation that zlib, libbzip2 or the LZMA SDK makes for a coder goes
// through CoderAlloc and CoderFree (C allocator underneath), so a caller can
// see what live coders hold: a finished encoder holds nothing. Thread-safe.
#pragma once

#include <cstddef>

namespace ziparchive {

// Bytes currently allocated by the compression libraries for all coders.
std::size_t CoderMemoryInUse();

namespace detail {

// Null when `size` cannot be allocated. CoderFree takes null.
void* CoderAlloc(std::size_t size);
void CoderFree(void* block);

}  // namespace detail
}  // namespace ziparchive

#include "ziparchive/coder_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace ziparchive {
namespace {

std::atomic<std::size_t> g_in_use{0};

// Each block starts with its size, padded so that the caller's part keeps
// the alignment malloc gives.
constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace

std::size_t CoderMemoryInUse() { return g_in_use.load(); }

namespace detail {

void* CoderAlloc(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  g_in_use += size;
  return block + kHeader;
}

void CoderFree(void* user) {
  if (user == nullptr) return;
  auto* block = static_cast<unsigned char*>(user) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  g_in_use -= size;
  std::free(block);
}

}  // namespace detail
}  // namespace ziparchive

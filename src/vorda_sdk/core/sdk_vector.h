// The library's list type: contiguous elements in memory from
// SdkAlloc/SdkFree, constructed, copied and destroyed with the element's own
// operations. Growth: 8 elements when at most 8 are needed, otherwise the
// larger of what is needed and one and a half times the capacity; reserve
// allocates exactly what it is asked. The allocation flags of SdkString apply
// ("Vector allocation!").
//
// Not thread-safe: one owner at a time. As with std::vector, a range inserted
// must not lie inside the vector itself (a single value may).
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

template <typename T>
class SdkVector {
 public:
  SdkVector() = default;
  explicit SdkVector(std::uint8_t flags) : flags_(flags) {}
  // Copies take the flags they are given; the storage holds exactly the elements.
  SdkVector(const SdkVector& other, std::uint8_t flags = 0) : flags_(flags) {
    if (other.empty()) return;
    reserve(other.size());
    for (const T& element : other) new (end_++) T(element);
  }
  SdkVector(SdkVector&& other) noexcept
      : begin_(std::exchange(other.begin_, nullptr)),
        end_(std::exchange(other.end_, nullptr)),
        capacityEnd_(std::exchange(other.capacityEnd_, nullptr)),
        flags_(other.flags_) {}
  SdkVector& operator=(const SdkVector& other) {
    if (this == &other) return *this;
    if (other.size() > capacity()) {
      clear();
      reserve(other.size());
    }
    std::uint32_t i = 0;
    for (; i < other.size() && i < size(); ++i) begin_[i] = other.begin_[i];
    for (; i < other.size(); ++i) new (end_++) T(other.begin_[i]);
    while (size() > other.size()) (--end_)->~T();
    return *this;
  }
  SdkVector& operator=(SdkVector&& other) noexcept {
    if (this != &other) {
      clear();
      begin_ = std::exchange(other.begin_, nullptr);
      end_ = std::exchange(other.end_, nullptr);
      capacityEnd_ = std::exchange(other.capacityEnd_, nullptr);
    }
    return *this;
  }
  ~SdkVector() { clear(); }

  T* begin() { return begin_; }
  T* end() { return end_; }
  const T* begin() const { return begin_; }
  const T* end() const { return end_; }
  T& operator[](std::uint32_t index) { return begin_[index]; }
  const T& operator[](std::uint32_t index) const { return begin_[index]; }
  T& back() { return end_[-1]; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(end_ - begin_); }
  std::uint32_t capacity() const { return static_cast<std::uint32_t>(capacityEnd_ - begin_); }
  bool empty() const { return begin_ == end_; }
  // The size as an int, asserting "s <= INT_MAX".
  int sizeAsInt() const {
    SdkCheck(size() <= static_cast<std::uint32_t>(INT_MAX), "s <= INT_MAX");
    return static_cast<int>(size());
  }
  std::uint8_t flags() const { return flags_; }
  void setFlags(std::uint8_t flags) { flags_ = flags; }

  // Each gives the position of the first inserted element.
  T* insert(T* position, const T& value) { return insert(position, 1, value); }
  T* insert(T* position, std::uint32_t count, const T& value) {
    // The value may be an element that the insertion moves back.
    const T* source = &value;
    const bool shiftsInPlace = static_cast<std::uint64_t>(size()) + count <= capacity();
    if (shiftsInPlace && !std::less<const T*>()(source, position) && std::less<const T*>()(source, end_)) source += count;
    return insertWith(position, count, [&source](std::uint32_t) -> const T& { return *source; });
  }
  template <typename Iterator>
    requires(!std::is_integral_v<Iterator>)
  T* insert(T* position, Iterator first, Iterator last) {
    return insertWith(position, static_cast<std::uint32_t>(std::distance(first, last)),
                      [&first](std::uint32_t index) -> const T& { return *std::next(first, index); });
  }
  void push_back(const T& value) { insert(end_, value); }
  // Removes one element; gives the position that now holds its successor.
  T* erase(T* position) {
    for (T* p = position; p + 1 < end_; ++p) *p = std::move(p[1]);
    (--end_)->~T();
    return position;
  }

  // Capacity exactly n when it is smaller.
  void reserve(std::uint32_t n) {
    if (n <= capacity()) return;
    T* fresh = allocate(n);
    relocate(begin_, end_, fresh);
    const std::uint32_t count = size();
    SdkFree(begin_);
    begin_ = fresh;
    end_ = fresh + count;
    capacityEnd_ = fresh + n;
  }
  // Destroys every element, last first, and keeps the storage for reuse.
  void destroyElements() {
    while (end_ != begin_) (--end_)->~T();
  }
  // Destroys every element, last first, and frees the storage.
  void clear() {
    while (end_ != begin_) (--end_)->~T();
    freeStorage();
  }
  // Frees the storage without destroying: only for elements that need no destruction.
  void release() {
    static_assert(std::is_trivially_destructible_v<T>, "use clear() for elements with a destructor");
    freeStorage();
  }

 private:
  void freeStorage() {
    SdkFree(begin_);
    begin_ = end_ = capacityEnd_ = nullptr;
  }
  T* allocate(std::uint64_t count) {
    detail::NoteAllocation(flags_, "Vector");
    return static_cast<T*>(SdkAlloc(static_cast<std::size_t>(count) * sizeof(T)));
  }
  // Moves [first, last) into raw memory at `to`, leaving the sources destroyed.
  static void relocate(T* first, T* last, T* to) {
    for (; first != last; ++first, ++to) {
      new (to) T(std::move(*first));
      first->~T();
    }
  }

  template <typename Source>
  T* insertWith(T* position, std::uint32_t count, Source source) {
    const std::uint32_t index = static_cast<std::uint32_t>(position - begin_);
    if (count == 0) return begin_ + index;
    const std::uint32_t oldSize = size();
    const std::uint64_t needed = static_cast<std::uint64_t>(oldSize) + count;
    if (needed > 0xFFFFFFFFu) throw std::bad_alloc();
    if (needed > capacity()) {
      const std::uint64_t oldCapacity = capacity();
      const std::uint64_t grown = oldCapacity + oldCapacity / 2;
      const std::uint64_t newCapacity = needed <= 8 ? 8 : (needed > grown ? needed : grown);
      T* fresh = allocate(newCapacity);
      // The new elements first: a source inside the old storage is still whole.
      for (std::uint32_t j = 0; j < count; ++j) new (fresh + index + j) T(source(j));
      relocate(begin_, begin_ + index, fresh);
      relocate(begin_ + index, end_, fresh + index + count);
      SdkFree(begin_);
      begin_ = fresh;
      end_ = fresh + needed;
      capacityEnd_ = fresh + newCapacity;
      return begin_ + index;
    }
    // Within the capacity: move the tail back by `count`, from the end towards
    // the position, constructing where the slots were never used.
    for (std::uint32_t i = oldSize; i-- > index;) {
      T* target = begin_ + i + count;
      if (i + count >= oldSize) {
        new (target) T(std::move(begin_[i]));
      } else {
        *target = std::move(begin_[i]);
      }
    }
    for (std::uint32_t j = 0; j < count; ++j) {
      T* target = begin_ + index + j;
      if (index + j < oldSize) {
        *target = source(j);
      } else {
        new (target) T(source(j));
      }
    }
    end_ += count;
    return begin_ + index;
  }

  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* capacityEnd_ = nullptr;
  std::uint8_t flags_ = 0;
};

}  // namespace vorda

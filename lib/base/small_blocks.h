// A per-thread cache of small freed blocks, sorted by size, for containers
// that take and give back a few small nodes on every request (the header
// fields of each request and answer). A block comes back from the cache in
// a few instructions instead of a trip through malloc and free.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace base {

// Blocks up to kLargestCachedBlock bytes are rounded up to their class and
// kept on the freeing thread's list for that class, at most
// kCachedBlocksPerClass each (about 36 KiB in all per thread); larger ones,
// and any beyond that, go straight back to the heap. A thread's lists are
// emptied when it ends.
inline constexpr std::size_t kSmallBlockClassBytes = 32;
inline constexpr std::size_t kLargestCachedBlock = 256;
inline constexpr unsigned kCachedBlocksPerClass = 32;

void* AllocateSmallBlock(std::size_t bytes);
void FreeSmallBlock(void* block, std::size_t bytes) noexcept;

// A standard allocator over those blocks. All are equal: a block taken on
// one thread may be freed on another.
template <class T>
struct SmallBlockAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;

  SmallBlockAllocator() noexcept = default;
  template <class U>
  SmallBlockAllocator(const SmallBlockAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateSmallBlock(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { FreeSmallBlock(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const SmallBlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace base

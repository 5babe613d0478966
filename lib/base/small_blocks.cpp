#include "lib/base/small_blocks.h"

#include <type_traits>

namespace base {
namespace {

constexpr std::size_t kClasses = kLargestCachedBlock / kSmallBlockClassBytes;
static_assert(alignof(std::max_align_t) <= kSmallBlockClassBytes);

struct FreeBlock {
  FreeBlock* next;
};

// Plain data, so that it stays usable after the thread's destructors ran:
// a block freed then goes to the heap.
struct Lists {
  FreeBlock* head[kClasses];
  unsigned count[kClasses];
  bool owner_made;
  bool closed;
};
static_assert(std::is_trivially_destructible_v<Lists>);
thread_local Lists lists{};

void Drain() noexcept {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* b = lists.head[c]) {
      lists.head[c] = b->next;
      ::operator delete(b, (c + 1) * kSmallBlockClassBytes);
    }
    lists.count[c] = 0;
  }
}

// Gives the lists' blocks back when the thread ends.
struct ListsOwner {
  ~ListsOwner() {
    lists.closed = true;
    Drain();
  }
};
thread_local ListsOwner owner;

// The class of a block of `bytes`, 0-based; kClasses for blocks too large.
std::size_t ClassOf(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > kLargestCachedBlock) return kClasses;
  return (bytes - 1) / kSmallBlockClassBytes;
}

}  // namespace

void* AllocateSmallBlock(std::size_t bytes) {
  const std::size_t c = ClassOf(bytes);
  if (c == kClasses) return ::operator new(bytes);
  if (FreeBlock* b = lists.head[c]) {
    lists.head[c] = b->next;
    --lists.count[c];
    return b;
  }
  if (!lists.owner_made && !lists.closed) {
    // Touching the owner makes it, so that it runs when the thread ends.
    static_cast<void>(&owner);
    lists.owner_made = true;
  }
  return ::operator new((c + 1) * kSmallBlockClassBytes);
}

void FreeSmallBlock(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  const std::size_t c = ClassOf(bytes);
  if (c == kClasses) {
    ::operator delete(block, bytes);
    return;
  }
  if (lists.closed || !lists.owner_made || lists.count[c] >= kCachedBlocksPerClass) {
    ::operator delete(block, (c + 1) * kSmallBlockClassBytes);
    return;
  }
  auto* b = static_cast<FreeBlock*>(block);
  b->next = lists.head[c];
  lists.head[c] = b;
  ++lists.count[c];
}

}  // namespace base

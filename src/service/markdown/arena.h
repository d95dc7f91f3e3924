#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <cmark.h>

namespace marrow::service::markdown {

// Memory for one document tree. The parser makes millions of small allocations for a
// large document (about four per 20 bytes of source) and frees each one again with the
// tree; carving the small ones from large chunks, reusing them by size class, and
// dropping the chunks at once takes most of that cost away. Larger blocks (growing
// text buffers) come from the heap, where regrowth wastes nothing. Every block carries a header
// saying where it came from, so blocks from the heap (past the budget, or made while no arena is
// bound to the thread) and blocks from the arena mix safely; a block is only ever freed by the
// allocator that made it.
//
// cmark's allocator functions take no context, so an arena serves the thread it is
// bound to through an ArenaScope. Sanitizer builds use the plain heap throughout, so
// that out-of-bounds accesses inside the tree are still caught.
class NodeArena {
 public:
  // budget: the most bytes carved from chunks; beyond it blocks come from the heap.
  explicit NodeArena(size_t budget);
  ~NodeArena();
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // The allocator to hand to cmark_parser_new_with_mem.
  static cmark_mem* Mem();

  void* Allocate(size_t size, bool zero);
  void* Reallocate(void* block, size_t size);
  void Release(void* block);

 private:
  struct Chunk {
    std::unique_ptr<std::byte[]> data;
    size_t size = 0;
    size_t top = 0;
  };

  // Freed small blocks by size class (16-byte steps), reused before carving anew: the
  // parser frees much of what it allocates while it goes.
  static constexpr size_t kLargestSmall = 1024;
  struct FreeBlock {
    FreeBlock* next;
  };

  size_t budget_;
  size_t carved_ = 0;
  std::vector<Chunk> chunks_;
  FreeBlock* free_[kLargestSmall / 16 + 1] = {};
};

// Binds an arena to the current thread for the scope's lifetime (nullptr binds none).
class ArenaScope {
 public:
  explicit ArenaScope(NodeArena* arena);
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  NodeArena* previous_;
};

}  // namespace marrow::service::markdown

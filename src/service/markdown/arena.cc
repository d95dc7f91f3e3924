#include "service/markdown/arena.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace marrow::service::markdown {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUseArena = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUseArena = false;
#else
constexpr bool kUseArena = true;
#endif
#else
constexpr bool kUseArena = true;
#endif

// Chunks start small and double up to the largest: a short document's tree then comes
// from the heap, not from pages mapped and unmapped for it (which, with several
// threads converting, costs every core a TLB flush).
constexpr size_t kFirstChunkSize = size_t{64} << 10;
constexpr size_t kChunkSize = size_t{1} << 20;
constexpr size_t kAlign = 16;

// In front of every block; 16 bytes keep the block aligned like malloc's.
struct alignas(kAlign) Header {
  size_t size;    // bytes usable after the header
  size_t origin;  // kHeap, or the address of the arena that carved it
};
constexpr size_t kHeap = 1;

thread_local NodeArena* bound = nullptr;

Header* headerOf(void* block) { return static_cast<Header*>(block) - 1; }

void* heapBlock(size_t size, bool zero) {
  void* raw = zero ? std::calloc(1, sizeof(Header) + size) : std::malloc(sizeof(Header) + size);
  if (raw == nullptr) return nullptr;
  auto* h = static_cast<Header*>(raw);
  h->size = size;
  h->origin = kHeap;
  return h + 1;
}

// cmark aborts on a null result itself, as with its default allocator.
void* arenaCalloc(size_t count, size_t size) {
  if (size != 0 && count > (SIZE_MAX - sizeof(Header)) / size) return nullptr;
  if (bound != nullptr) return bound->Allocate(count * size, true);
  return heapBlock(count * size, true);
}

void* arenaRealloc(void* block, size_t size) {
  if (bound != nullptr) return bound->Reallocate(block, size);
  if (block == nullptr) return heapBlock(size, false);
  Header* h = headerOf(block);
  if (h->origin == kHeap) {
    void* raw = std::realloc(h, sizeof(Header) + size);
    if (raw == nullptr) return nullptr;
    static_cast<Header*>(raw)->size = size;
    return static_cast<Header*>(raw) + 1;
  }
  void* fresh = heapBlock(size, false);
  if (fresh != nullptr) std::memcpy(fresh, block, std::min(size, h->size));
  return fresh;
}

void arenaFree(void* block) {
  if (block == nullptr) return;
  if (bound != nullptr) return bound->Release(block);
  if (headerOf(block)->origin == kHeap) std::free(headerOf(block));
  // An arena block goes with its arena.
}

cmark_mem arenaMem = {arenaCalloc, arenaRealloc, arenaFree};

}  // namespace

NodeArena::NodeArena(size_t budget) : budget_(budget) {}

NodeArena::~NodeArena() = default;

cmark_mem* NodeArena::Mem() { return kUseArena ? &arenaMem : cmark_get_default_mem_allocator(); }

void* NodeArena::Allocate(size_t size, bool zero) {
  if (size > kLargestSmall) return heapBlock(size, zero);
  // At least one step, so that a freed block can hold its free-list link.
  const size_t rounded = size == 0 ? kAlign : (size + kAlign - 1) & ~(kAlign - 1);
  if (FreeBlock*& head = free_[rounded / kAlign]; head != nullptr) {
    FreeBlock* reused = head;
    head = reused->next;
    if (zero) std::memset(reused, 0, rounded);
    return reused;
  }
  const size_t need = sizeof(Header) + rounded;
  if (carved_ + need > budget_) return heapBlock(size, zero);
  if (chunks_.empty() || chunks_.back().size - chunks_.back().top < need) {
    Chunk c;
    c.size = chunks_.empty() ? kFirstChunkSize : std::min(kChunkSize, chunks_.back().size * 2);
    c.data.reset(new (std::nothrow) std::byte[c.size]);
    if (!c.data) return heapBlock(size, zero);
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_.back();
  auto* h = reinterpret_cast<Header*>(c.data.get() + c.top);
  c.top += need;
  carved_ += need;
  h->size = need - sizeof(Header);
  h->origin = reinterpret_cast<size_t>(this);
  void* block = h + 1;
  if (zero) std::memset(block, 0, h->size);
  return block;
}

void* NodeArena::Reallocate(void* block, size_t size) {
  if (block == nullptr) return Allocate(size, false);
  Header* h = headerOf(block);
  if (size <= h->size) return block;
  if (h->origin == kHeap) {
    void* raw = std::realloc(h, sizeof(Header) + size);
    if (raw == nullptr) return nullptr;
    static_cast<Header*>(raw)->size = size;
    return static_cast<Header*>(raw) + 1;
  }
  void* fresh = Allocate(size, false);
  if (fresh != nullptr) std::memcpy(fresh, block, h->size);
  Release(block);
  return fresh;
}

void NodeArena::Release(void* block) {
  Header* h = headerOf(block);
  if (h->origin == kHeap) {
    std::free(h);
    return;
  }
  // A block of another arena (freed while this one is bound) stays where it is; its
  // own arena drops it with its chunks.
  if (h->origin != reinterpret_cast<size_t>(this)) return;
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = free_[h->size / kAlign];
  free_[h->size / kAlign] = freed;
}

ArenaScope::ArenaScope(NodeArena* arena) : previous_(bound) { bound = arena; }

ArenaScope::~ArenaScope() { bound = previous_; }

}  // namespace marrow::service::markdown

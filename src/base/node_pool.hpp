// NodePool: size-class free lists for the nodes of the persistent containers
// (PVector, PMap, PSet) that one owner (a heap) makes, so that path copying
// and growing nodes in place reuse freed blocks instead of going through
// malloc and free each time.
//
// Blocks are whole granules of kGranule bytes, carved from chunks that the
// pool keeps until it goes; a freed block goes onto the free list of its
// size. A block asked for when its list is empty is split off the smallest
// larger free block, the rest going onto the list of its size. Blocks larger
// than kMaxPooled come from the system allocator.
//
// An owner that knows every live block (a collector, after a full marking)
// may rebuild the free lists: the free granules between the live blocks are
// joined into the largest blocks they make up, so that memory freed in one
// size serves nodes of another, and a chunk left with no live block goes
// back to the system. Chunks are aligned to their size and begin with a map
// of their granules (a bit for each granule in use) that the rebuild fills.
//
// Every node records the pool it came from (nullptr: the system allocator),
// so a node is freed into its own pool whichever container drops it last.
// Nodes and containers may outlive the pool's owner (a container moved into
// another heap): the pool counts its live blocks and the containers set to
// use it, NodePoolOwner hands the pool over to them, and the last of them
// frees it. A pool, its nodes and its containers belong to one thread.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/huge_pages.hpp"
#include "base/orphan_owner.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qv {

class NodePool {
 public:
  static constexpr size_t kGranule = 16;
  static constexpr size_t kMaxPooled = 2048;

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // The granules a block of n bytes takes, and whether such a block comes
  // from a pool's chunks (else from the system allocator).
  static constexpr size_t granules(size_t n) { return (n + kGranule - 1) / kGranule; }
  static constexpr bool pooled(size_t n) { return granules(n) <= kClasses; }

  // Blocks handed out and not yet freed, and containers set to use the pool.
  size_t uses() const { return uses_; }
  // Memory the pool holds in chunks.
  size_t chunk_bytes() const { return chunks_.size() * kChunkBytes; }

  // Memory for n bytes aligned to Align, from pool when there is one and
  // the block is small enough (and Align at most kGranule), else from the
  // system allocator. Freed by release with the same Align, pool and size.
  template <size_t Align>
  static void* acquire(NodePool* pool, size_t n) {
    if constexpr (Align <= kGranule) {
      size_t g = granules(n);
      if (pool && g <= kClasses) return pool->take(g);
    }
    using B = SystemBlock<Align>;
    return std::allocator<B>().allocate((n + sizeof(B) - 1) / sizeof(B));
  }
  template <size_t Align>
  static void release(NodePool* pool, void* p, size_t n) {
    if constexpr (Align <= kGranule) {
      size_t g = granules(n);
      if (pool && g <= kClasses) {
        pool->give(p, g);
        return;
      }
    }
    using B = SystemBlock<Align>;
    std::allocator<B>().deallocate(static_cast<B*>(p), (n + sizeof(B) - 1) / sizeof(B));
  }

  // Rebuilding the free lists, by an owner that knows every live block:
  // begin_rebuild, then keep for each live block and drop for each dead one
  // (instead of release), then end_rebuild. Blocks neither kept nor dropped
  // must not exist. Blocks of the system allocator are freed by drop.
  void begin_rebuild() {
    for (auto& c : chunks_) std::fill_n(chunk_map(c.get()), kMapWords, uint64_t{0});
    free_.fill(nullptr);
    nonempty_.fill(0);
  }
  template <size_t Align>
  void keep(const void* p, size_t n) {
    if (size_t g = granules(n); Align <= kGranule && g <= kClasses) set_used(static_cast<const Granule*>(p), g);
  }
  template <size_t Align>
  void drop(void* p, size_t n) {
    if (Align <= kGranule && granules(n) <= kClasses)
      drop_use();
    else
      release<Align>(nullptr, p, n);
  }
  void end_rebuild() {
    if (bump_ != bump_end_) set_used(bump_, size_t(bump_end_ - bump_));
    std::erase_if(chunks_, [&](Chunk& c) {
      if (collect_runs(c.get())) return false;
      poison(c.get(), kChunkBytes, false);
      return true;
    });
  }

 private:
  friend class OrphanOwner<NodePool>;
  friend class PooledNodes;
  struct alignas(kGranule) Granule {
    std::byte bytes[kGranule];
  };
  template <size_t Align>
  struct alignas(std::max(Align, kGranule)) SystemBlock {
    std::byte bytes[std::max(Align, kGranule)];
  };
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr size_t kClasses = kMaxPooled / kGranule;
  // Chunks of 2 MiB, aligned to their size: where the system backs memory
  // with huge pages, one maps a whole chunk (see new_chunk).
  static constexpr size_t kChunkGranules = 131072;
  static constexpr size_t kChunkBytes = kChunkGranules * kGranule;
  // The granule map at the start of a chunk, and the granules it takes.
  static constexpr size_t kMapWords = kChunkGranules / 64;
  static constexpr size_t kMapGranules = kMapWords * sizeof(uint64_t) / kGranule;
  struct ChunkFree {
    void operator()(Granule* p) const { ::operator delete(p, std::align_val_t{kChunkBytes}); }
  };
  using Chunk = std::unique_ptr<Granule[], ChunkFree>;

  void* take(size_t g) {
    ++uses_;
    FreeBlock*& head = free_[g - 1];
    if (!head) return take_new(g);
    void* p = std::exchange(head, head->next);
    if (!head)
      nonempty_[(g - 1) / 64] &= ~(uint64_t{1} << ((g - 1) % 64));
    else
      __builtin_prefetch(head);  // often cold: the next take of this size reads its link
    poison(p, g * kGranule, false);
    return p;
  }
  // A block of g granules when its list is empty: split off the smallest
  // larger free block, else carved from the current chunk or a new one.
  [[gnu::noinline]] void* take_new(size_t g) {
    if (size_t c = larger_free(g)) {
      FreeBlock*& head = free_[c - 1];
      auto* p = reinterpret_cast<Granule*>(std::exchange(head, head->next));
      if (!head) nonempty_[(c - 1) / 64] &= ~(uint64_t{1} << ((c - 1) % 64));
      poison(p, g * kGranule, false);
      push_free(p + g, c - g);
      return p;
    }
    if (size_t(bump_end_ - bump_) < g) new_chunk();
    Granule* p = bump_;
    bump_ += g;
    return p;
  }
  // The smallest size above g with a free block, 0 if none.
  size_t larger_free(size_t g) const {
    for (size_t w = g / 64; w < nonempty_.size(); ++w) {
      uint64_t bits = nonempty_[w];
      if (w == g / 64) bits &= ~uint64_t{0} << (g % 64);  // sizes g + 1 and up (index g and up)
      if (bits) return w * 64 + static_cast<size_t>(std::countr_zero(bits)) + 1;
    }
    return 0;
  }
  void give(void* p, size_t g) {
    push_free(static_cast<Granule*>(p), g);
    drop_use();
  }
  // Puts g granules at p onto the free list of their size.
  void push_free(Granule* p, size_t g) {
    poison(p, sizeof(FreeBlock), false);
    free_[g - 1] = ::new (p) FreeBlock{free_[g - 1]};
    nonempty_[(g - 1) / 64] |= uint64_t{1} << ((g - 1) % 64);
    // A free block is out of bounds but for its link, so that the address
    // sanitizer reports a use after free of a pooled node.
    poison(reinterpret_cast<std::byte*>(p) + sizeof(FreeBlock), g * kGranule - sizeof(FreeBlock), true);
  }
  static void poison([[maybe_unused]] void* p, [[maybe_unused]] size_t n, [[maybe_unused]] bool on) {
#if defined(__SANITIZE_ADDRESS__)
    if (on)
      __asan_poison_memory_region(p, n);
    else
      __asan_unpoison_memory_region(p, n);
#endif
  }
  void add_use() { ++uses_; }
  void drop_use() {
    if (--uses_ == 0 && orphaned_) free_orphan(this);
  }
  // The last use of a pool whose owner went.
  [[gnu::noinline]] static void free_orphan(NodePool* p) { std::unique_ptr<NodePool>{p}; }
  // Starts a new chunk; the rest of the current one goes onto the free list
  // of its size.
  void new_chunk() {
    if (size_t rest = bump_end_ - bump_) push_free(bump_, rest);
    chunks_.emplace_back(static_cast<Granule*>(::operator new(kChunkBytes, std::align_val_t{kChunkBytes})));
    Granule* c = chunks_.back().get();
    // A pool past its first chunk holds a large trie, which changes and
    // lookups walk at random: huge pages spare most steps of such a walk a
    // miss in the address translation cache. Small pools keep small pages,
    // which the system commits only as they are touched.
    if (chunks_.size() > 1) advise_huge_pages(c, kChunkBytes);
    std::uninitialized_fill_n(chunk_map(c), kMapWords, uint64_t{0});
    bump_ = c + kMapGranules;
    bump_end_ = c + kChunkGranules;
  }

  static uint64_t* chunk_map(Granule* c) { return reinterpret_cast<uint64_t*>(c); }
  // Marks the g granules at p in use in their chunk's map.
  static void set_used(const Granule* p, size_t g) {
    auto at = reinterpret_cast<uintptr_t>(p);
    auto* base = reinterpret_cast<Granule*>(at & ~uintptr_t{kChunkBytes - 1});
    uint64_t* map = chunk_map(base);
    for (size_t i = size_t(p - base), end = i + g; i < end;) {
      size_t n = std::min(end - i, 64 - i % 64);
      map[i / 64] |= (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << (i % 64);
      i += n;
    }
  }
  // Puts the runs of free granules of chunk c onto the free lists, in
  // blocks of at most kClasses granules. False when no granule is in use
  // (the chunk may go).
  bool collect_runs(Granule* c) {
    const uint64_t* map = chunk_map(c);
    size_t i = kMapGranules;
    bool used = false;
    while (i < kChunkGranules) {
      size_t run = free_run(map, i);
      if (run == 0) {
        used = true;
        i += used_run(map, i);
        continue;
      }
      if (i == kMapGranules && run == kChunkGranules - kMapGranules) return false;
      for (size_t at = i, end = i + run; at < end;) {
        size_t g = std::min(end - at, kClasses);
        push_free(c + at, g);
        at += g;
      }
      i += run;
    }
    return used;
  }
  // The number of free (zero) granules, and of used ones, from granule i on.
  static size_t free_run(const uint64_t* map, size_t i) { return run_of(map, i, 0); }
  static size_t used_run(const uint64_t* map, size_t i) { return run_of(map, i, ~uint64_t{0}); }
  static size_t run_of(const uint64_t* map, size_t i, uint64_t flip) {
    size_t n = 0;
    while (i < kChunkGranules) {
      uint64_t bits = (map[i / 64] ^ flip) >> (i % 64);  // ones where the run ends
      size_t left = 64 - i % 64;
      size_t same = bits ? std::min(size_t(std::countr_zero(bits)), left) : left;
      n += same;
      i += same;
      if (same < left) break;
    }
    return n;
  }

  std::array<FreeBlock*, kClasses> free_{};
  std::array<uint64_t, kClasses / 64> nonempty_{};  // bit s - 1: the list of size s holds a block
  std::vector<Chunk> chunks_;
  Granule* bump_ = nullptr;
  Granule* bump_end_ = nullptr;
  size_t uses_ = 0;
  bool orphaned_ = false;  // its owner went while it was in use
};

// Owns a NodePool: frees it on destruction, or, while it is still in use,
// leaves it to free itself with its last use.
using NodePoolOwner = OrphanOwner<NodePool>;

// Storage policies of the containers: where a container's new nodes come
// from. SystemNodes keeps nothing (every node from the system allocator);
// PooledNodes carries the pool of its owner, or none.
struct SystemNodes {
  NodePool* pool() const { return nullptr; }
  void use(NodePool*) {}
};

class PooledNodes {
 public:
  PooledNodes() = default;
  PooledNodes(const PooledNodes& o) : p_(o.p_) {
    if (p_) p_->add_use();
  }
  PooledNodes(PooledNodes&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PooledNodes& operator=(PooledNodes o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PooledNodes() {
    if (p_) p_->drop_use();
  }

  NodePool* pool() const { return p_; }
  void use(NodePool* p) {
    if (p) p->add_use();
    PooledNodes old(std::move(*this));
    p_ = p;
  }

 private:
  NodePool* p_ = nullptr;
};

}  // namespace qv

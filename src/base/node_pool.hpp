// NodePool: size-class free lists for the nodes of the persistent containers
// (PVector, PMap, PSet) that one owner (a heap) makes, so that path copying
// and growing nodes in place reuse freed blocks instead of going through
// malloc and free each time.
//
// Blocks are whole granules of kGranule bytes, carved from chunks that the
// pool keeps until it goes; a freed block goes onto the free list of its
// size. Blocks larger than kMaxPooled come from the system allocator.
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
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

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

  // Blocks handed out and not yet freed, and containers set to use the pool.
  size_t uses() const { return uses_; }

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

 private:
  friend class NodePoolOwner;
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
  static constexpr size_t kChunkGranules = 16384;  // 256 KiB

  static size_t granules(size_t n) { return (n + kGranule - 1) / kGranule; }

  void* take(size_t g) {
    ++uses_;
    FreeBlock*& head = free_[g - 1];
    if (head) {
      void* p = std::exchange(head, head->next);
      // Freed blocks are often cold: the next take of this size reads the
      // new head's link, so ask for it now.
      if (head) __builtin_prefetch(head);
      poison(p, g * kGranule, false);
      return p;
    }
    if (size_t(bump_end_ - bump_) < g) new_chunk();
    Granule* p = bump_;
    bump_ += g;
    return p;
  }
  void give(void* p, size_t g) {
    free_[g - 1] = ::new (p) FreeBlock{free_[g - 1]};
    // A free block is out of bounds but for its link, so that the address
    // sanitizer reports a use after free of a pooled node.
    poison(static_cast<std::byte*>(p) + sizeof(FreeBlock), g * kGranule - sizeof(FreeBlock), true);
    drop_use();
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
    if (size_t rest = bump_end_ - bump_) free_[rest - 1] = ::new (bump_) FreeBlock{free_[rest - 1]};
    chunks_.push_back(std::make_unique_for_overwrite<Granule[]>(kChunkGranules));
    bump_ = chunks_.back().get();
    bump_end_ = bump_ + kChunkGranules;
  }

  std::array<FreeBlock*, kClasses> free_{};
  std::vector<std::unique_ptr<Granule[]>> chunks_;
  Granule* bump_ = nullptr;
  Granule* bump_end_ = nullptr;
  size_t uses_ = 0;
  bool orphaned_ = false;  // its owner went while it was in use
};

// Owns a NodePool: frees it on destruction, or, while it is still in use,
// leaves it to free itself with its last use.
class NodePoolOwner {
 public:
  NodePoolOwner() : p_(std::make_unique<NodePool>()) {}
  NodePoolOwner(NodePoolOwner&&) noexcept = default;
  NodePoolOwner& operator=(NodePoolOwner&& o) noexcept {
    NodePoolOwner(std::move(o)).swap(*this);
    return *this;
  }
  ~NodePoolOwner() {
    if (p_ && p_->uses_ > 0) {
      p_->orphaned_ = true;
      (void)p_.release();
    }
  }
  void swap(NodePoolOwner& o) noexcept { std::swap(p_, o.p_); }
  NodePool* get() const { return p_.get(); }

 private:
  std::unique_ptr<NodePool> p_;
};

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

// NodeSpace: the traced nodes of the hash tries of one heap. A traced node
// holds plain pointers to its children, no reference counts: the heap's
// collector marks the nodes it reaches and the space sweeps the rest.
//
// Only a trie handle held by code outside the heap pins its root node (a
// count in the node; the space lists the pinned nodes, which the collector
// marks as roots). A handle stored in a heap object does not pin: the
// collector reaches it through its object.
//
// Marks are epochs, as the heap's object marks are: a node is marked when
// its mark equals the space's epoch, and a full collection unmarks every
// node at once by starting a new epoch. Nodes made since the last collection
// are young; the survivors of a collection are old. A minor collection
// sweeps the young nodes only, a full one both.
//
// Changes in place need a node that no other trie shares. A trie handle
// takes an edit token from the space on its first change and stamps the
// nodes it makes with it; a copy of the handle drops the token of both
// copies, so nodes stamped before the copy are never changed in place again.
//
// The space may outlive its heap while trie handles still use it (as a
// NodePool may): NodeSpaceOwner hands it over to them and the last one frees
// it. A space and its nodes belong to one thread.
#pragma once
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/node_pool.hpp"
#include "base/orphan_owner.hpp"

namespace qv {

class NodeSpace {
 public:
  // The first bytes of every traced node. A node's block is kNodeBytes
  // (this header and 16 bytes of the trie's own), then room for kid_cap
  // child pointers, then, from the next multiple of kEntryAlign, room for
  // data_cap entries of entry_bytes each. The markings write mark and
  // flags through const access (hence mutable): they are the collector's
  // records of what it walked, not references, so no write barrier
  // concerns them.
  struct Header {
    uint32_t edit = 0;      // token of the handle that may change it in place (0: none)
    uint32_t data_cap = 0;
    mutable uint16_t mark = 0;  // epoch of the last marking that reached it (0: never)
    uint16_t pins = 0;      // handles outside the heap whose root it is (kStuck: for good)
    uint8_t kid_cap = 0;
    uint8_t entry_bytes = 0;
    uint8_t nkids = 0;      // children held
    mutable uint8_t flags = 0;

    // Its entries are key-value pairs (a map's), else single values.
    bool pairs() const { return flags & kPairs; }
    // A marking found that its entries refer to nothing the collector
    // traces, so later markings skip them; a change in place clears it.
    bool plain() const { return flags & kPlain; }
    void set_plain(bool on) const { flags = static_cast<uint8_t>(on ? flags | kPlain : flags & ~kPlain); }
  };
  static constexpr size_t kNodeBytes = (sizeof(Header) + 16 + alignof(void*) - 1) / alignof(void*) * alignof(void*);
  static constexpr size_t kEntryAlign = 8;
  static constexpr uint8_t kPairs = 1, kPlain = 2, kListed = 4, kOld = 8;
  static constexpr uint16_t kStuck = UINT16_MAX;
  static size_t block_bytes(const Header* h) {
    size_t kids_end = kNodeBytes + h->kid_cap * sizeof(void*);
    return (kids_end + kEntryAlign - 1) / kEntryAlign * kEntryAlign + size_t{h->data_cap} * h->entry_bytes;
  }

  NodeSpace() = default;
  NodeSpace(const NodeSpace&) = delete;
  NodeSpace& operator=(const NodeSpace&) = delete;
  // The pool's chunks go with it, and the pooled blocks in them: only nodes
  // in blocks of the system allocator (long collision lists, rare) need the
  // walk, which reads the header of every node.
  ~NodeSpace() {
    if (unpooled_ == 0) return;
    for (Header* h : young_) release(h);
    for (Header* h : old_) release(h);
  }

  // A block of n bytes for a node, aligned to Align; the caller constructs
  // the node in it and hands it to born. A retired block of its size (or a
  // granule more) serves first (see retire): a young one, likely still in
  // the cache, then an old one.
  template <size_t Align>
  void* take(size_t n) {
    static_assert(Align <= NodePool::kGranule, "retired blocks are aligned to granules");
    size_t g = granules(n);
    Header* h = spare_young_.pick(g);
    reused_old_ = h == nullptr;
    if (reused_old_) h = spare_old_.pick(g);
    if (!h) return NodePool::acquire<Align>(&pool_, n);
    if (reused_old_) old_bytes_ -= block_bytes(h);
    poison_body(h, granules(block_bytes(h)), false);
    reused_ = h;
    return h;
  }
  // Registers a node just built (its capacities set) in a block from take.
  // A node built in a retired block takes over its place among the young
  // or the old nodes.
  void born(Header* h, uint32_t token, bool pairs, size_t entry_bytes) {
    h->edit = token;
    h->entry_bytes = static_cast<uint8_t>(entry_bytes);
    if (pairs) h->flags |= kPairs;
    ++born_;
    unpooled_ += !NodePool::pooled(block_bytes(h));
    if (h != reused_) {
      young_.push_back(h);
      return;
    }
    reused_ = nullptr;
    if (reused_old_) {
      h->flags |= kOld;
      old_bytes_ += block_bytes(h);
    }
  }

  // A node that nothing refers to any more: an owned node moved into a
  // larger block. Its block, still listed among the young or the old nodes,
  // serves the next node of its size that take makes; until then it would
  // lie idle until the next sweep (a young one) or the next full sweep (an
  // old one). A node listed as pinned stays for the list's sake.
  void retire(Header* h) {
    if (h->flags & kListed) return;
    size_t g = granules(block_bytes(h));
    if (!Spares::holds(g)) return;
    if (h->flags & kOld) {
      h->flags &= static_cast<uint8_t>(~kOld);
      spare_old_.add(h, g);
    } else {
      spare_young_.add(h, g);
    }
    poison_body(h, g, true);
  }

  // A node pinned kStuck times stays pinned for good (kept, never wrong).
  void pin(Header* h) {
    if (h->pins == kStuck) return;
    if (h->pins++ == 0 && !(h->flags & kListed)) {
      h->flags |= kListed;
      listed_.push_back(h);
    }
  }
  void unpin(Header* h) {
    if (h->pins != kStuck) --h->pins;
  }
  // The pinned nodes. A node leaves the list when a marking asks for it
  // after its last pin went (so pinning and unpinning cost O(1)).
  const std::vector<Header*>& pinned() {
    std::erase_if(listed_, [](Header* h) {
      if (h->pins > 0) return false;
      h->flags &= static_cast<uint8_t>(~kListed);
      return true;
    });
    return listed_;
  }
  // The pinned nodes and some whose pins went (pins == 0).
  const std::vector<Header*>& listed() const { return listed_; }

  // A token no live handle holds. When the counter wraps, every node loses
  // its stamp first (handles holding older tokens then only copy).
  uint32_t new_token() {
    if (++tokens_ == 0) {
      for (Header* h : young_) h->edit = 0;
      for (Header* h : old_) h->edit = 0;
      tokens_ = 1;
    }
    return tokens_;
  }

  uint16_t epoch() const { return epoch_; }
  // Unmarks every node (at the start of a full collection).
  void new_epoch() {
    if (++epoch_ != 0) return;
    for (Header* h : young_) h->mark = 0;
    for (Header* h : old_) h->mark = 0;
    epoch_ = 1;
  }
  // After a marking: frees the unmarked young nodes (and old ones when
  // full) and makes the marked young nodes old. A full sweep knows every
  // live node, so it rebuilds the pool's free lists from the gaps between
  // them (see NodePool).
  void sweep(bool full) {
    // Retired blocks are unmarked: the sweeps free them.
    drop_spares(spare_young_);
    if (full) {
      pool_.begin_rebuild();
      drop_spares(spare_old_);
      sweep_old();
    }
    sweep_young(full);
    if (full) pool_.end_rebuild();
  }
  // Nodes made since the last sweep, and the survivors of the sweeps.
  size_t young_count() const { return young_.size(); }
  size_t old_count() const { return old_.size(); }
  size_t old_bytes() const { return old_bytes_; }
  // Nodes made so far.
  size_t born_count() const { return born_; }
  // Calls f(node) for every node not yet swept.
  template <class F>
  void for_each_node(F&& f) const {
    for (Header* h : young_) f(h);
    for (Header* h : old_) f(h);
  }

  // Handles set to use the space.
  size_t uses() const { return uses_; }
  void add_use() { ++uses_; }
  void drop_use() {
    if (--uses_ == 0 && orphaned_) free_orphan(this);
  }

 private:
  friend class OrphanOwner<NodeSpace>;
  [[gnu::noinline]] static void free_orphan(NodeSpace* s) { std::unique_ptr<NodeSpace>{s}; }

  // The sweeps read the header of every node, and the nodes lie far apart:
  // each step asks for the header kAhead nodes on.
  static constexpr size_t kAhead = 16;
  static void fetch_ahead(const std::vector<Header*>& v, size_t i) {
    if (i + kAhead < v.size()) __builtin_prefetch(v[i + kAhead]);
  }
  // Frees the unmarked old nodes, keeping the marked ones in the pool's
  // rebuild.
  void sweep_old() {
    size_t kept = 0;
    for (size_t i = 0; i < old_.size(); ++i) {
      fetch_ahead(old_, i);
      Header* h = old_[i];
      size_t n = block_bytes(h);
      if (h->mark == epoch_) {
        pool_.keep<NodePool::kGranule>(h, n);
        old_[kept++] = h;
      } else {
        pool_.drop<NodePool::kGranule>(h, n);
        old_bytes_ -= n;
        unpooled_ -= !NodePool::pooled(n);
      }
    }
    old_.resize(kept);
  }
  // Frees the unmarked young nodes and makes the others old.
  void sweep_young(bool rebuilding) {
    for (size_t i = 0; i < young_.size(); ++i) {
      fetch_ahead(young_, i);
      Header* h = young_[i];
      size_t n = block_bytes(h);
      if (h->mark != epoch_) {
        unpooled_ -= !NodePool::pooled(n);
        if (rebuilding)
          pool_.drop<NodePool::kGranule>(h, n);
        else
          release(h);
        continue;
      }
      if (rebuilding) pool_.keep<NodePool::kGranule>(h, n);
      h->flags |= kOld;
      old_bytes_ += n;
      old_.push_back(h);
    }
    young_.clear();
  }
  static constexpr size_t granules(size_t n) { return NodePool::granules(n); }
  // Retired blocks by their size in granules.
  class Spares {
   public:
    static bool holds(size_t g) { return g < kSizes; }
    void add(Header* h, size_t g) { by_size_[g].push_back(h); }
    // A block of g granules, else of one more (the rest then stays idle
    // until a full sweep); nullptr if neither is left.
    Header* pick(size_t g) {
      if (g + 1 < kSizes && by_size_[g].empty()) ++g;
      if (g >= kSizes || by_size_[g].empty()) return nullptr;
      Header* h = by_size_[g].back();
      by_size_[g].pop_back();
      return h;
    }
    template <class F>
    void clear(F&& f) {
      for (auto& blocks : by_size_) {
        for (Header* h : blocks) f(h);
        blocks.clear();
      }
    }

   private:
    static constexpr size_t kSizes = NodePool::kMaxPooled / NodePool::kGranule + 1;
    std::vector<std::vector<Header*>> by_size_ = std::vector<std::vector<Header*>>(kSizes);
  };
  static void drop_spares(Spares& s) {
    s.clear([](Header* h) { poison_body(h, granules(block_bytes(h)), false); });
  }
  // A retired block is out of bounds but for the header the sweeps read, so
  // that the address sanitizer reports a use of a retired node.
  static void poison_body([[maybe_unused]] Header* h, [[maybe_unused]] size_t g, [[maybe_unused]] bool on) {
#if defined(__SANITIZE_ADDRESS__)
    void* body = reinterpret_cast<std::byte*>(h) + sizeof(Header);
    size_t n = g * NodePool::kGranule - sizeof(Header);
    if (on)
      __asan_poison_memory_region(body, n);
    else
      __asan_unpoison_memory_region(body, n);
#endif
  }
  // Entries of traced nodes are trivially destructible: a node's block goes
  // back as it is.
  void release(Header* h) { NodePool::release<NodePool::kGranule>(&pool_, h, block_bytes(h)); }

  NodePool pool_;
  std::vector<Header*> young_;
  std::vector<Header*> old_;
  std::vector<Header*> listed_;
  size_t old_bytes_ = 0;
  // Retired blocks, still listed among the young and the old nodes.
  Spares spare_young_;
  Spares spare_old_;
  Header* reused_ = nullptr;  // the retired block take handed out last
  bool reused_old_ = false;   // and whether it is listed among the old nodes
  size_t born_ = 0;
  size_t unpooled_ = 0;  // nodes in blocks of the system allocator
  size_t uses_ = 0;
  uint16_t epoch_ = 1;
  uint32_t tokens_ = 0;
  bool orphaned_ = false;
};

// Owns a NodeSpace: frees it on destruction, or, while handles still use
// it, leaves it to free itself with its last use.
using NodeSpaceOwner = OrphanOwner<NodeSpace>;

// Storage policy of the traced tries: the space their nodes come from.
// There is no trie without a space, so a traced collection is always built
// for a heap (no default construction).
class TracedNodes {
 public:
  TracedNodes(NodeSpace* s) : s_(s) {  // NOLINT: a space converts to its policy
    if (s_) s_->add_use();
  }
  TracedNodes(const TracedNodes& o) : TracedNodes(o.s_) {}
  TracedNodes& operator=(const TracedNodes& o) {
    TracedNodes(o).swap(*this);
    return *this;
  }
  ~TracedNodes() {
    if (s_) s_->drop_use();
  }
  void swap(TracedNodes& o) noexcept { std::swap(s_, o.s_); }
  NodeSpace* space() const { return s_; }

 private:
  NodeSpace* s_;
};

}  // namespace qv

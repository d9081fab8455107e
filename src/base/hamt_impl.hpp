// Trie<Entry, Key, KeyOf, Hash, Eq>: the compressed hash array mapped trie
// behind PMap and PSet.
//
// Each bitmap node covers 5 bits of the 64-bit hash (the 13th level covers the
// last 4). Its datamap marks the fragments held inline as entries, its nodemap
// the fragments held in a child; both arrays are kept in fragment order, so a
// fragment's slot is the population count of the map below its bit. Below the
// last level, entries whose whole hashes are equal share a collision node, an
// unordered list scanned with Eq. Keys that Eq finds unequal to themselves
// simply never match, so each insertion of one adds an entry.
//
// Changes work in place on nodes that belong to this trie alone: a node is
// changed in place when it is owned (a counted node: its reference count is
// 1; a traced node: it bears this handle's edit token) and every node on the
// path above it was, too; other nodes on a changed path are copied, sharing
// their unchanged children. A change that finds nothing to do copies nothing.
//
// A traced trie's handle pins its root node while it is held outside the
// heap (see base/node_space.hpp): every copy or move gives such a handle;
// only hold_in_heap, when a heap stores the collection, stops the pinning.
//
// Canonical form: apart from the root, every node holds at least two entries
// in its subtree; a child left with a single entry and no children after an
// erase is pulled up into its parent as an entry.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "base/hamt_impl_node.hpp"
#include "base/large_allocator.hpp"

namespace qv::hamt_detail {

inline constexpr unsigned kFragBits = 5;
inline constexpr unsigned kHashBits = 64;
// Bitmap levels (shifts 0, 5, ..., 60) and the collision level below them.
inline constexpr unsigned kMaxDepth = (kHashBits + kFragBits - 1) / kFragBits + 1;
inline constexpr uint32_t kBitmapSlots = 32;
inline constexpr uint32_t kUnbounded = UINT32_MAX / 2;

inline uint32_t frag_bit(uint64_t h, unsigned shift) {
  return uint32_t{1} << ((h >> shift) & (kBitmapSlots - 1));
}
// The bits set in x. Where the target has no population-count instruction
// (plain x86-64, 32-bit ARM), std::popcount is a library call at every trie step;
// the bit-parallel sum is a dozen inline instructions.
inline uint32_t count_bits(uint32_t x) {
#if defined(__POPCNT__) || defined(__aarch64__)
  return static_cast<uint32_t>(std::popcount(x));
#else
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
#endif
}
inline uint32_t slot_of(uint32_t map, uint32_t bit) { return count_bits(map & (bit - 1)); }

// Forward iterator over the entries of a trie: each node's entries, then its
// children depth first.
template <class Entry, class N>
class TrieIterator {

 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const Entry*;
  using reference = const Entry&;

  TrieIterator() = default;
  explicit TrieIterator(const N* root) {
    if (!root) return;
    push(root);
    if (cur_ == end_) advance();
  }

  reference operator*() const { return *cur_; }
  pointer operator->() const { return cur_; }
  TrieIterator& operator++() {
    if (++cur_ == end_) advance();
    return *this;
  }
  TrieIterator operator++(int) {
    TrieIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrieIterator& a, const TrieIterator& b) { return a.cur_ == b.cur_; }

 private:
  void push(const N* n) {
    path_[depth_] = n;
    next_kid_[depth_] = 0;
    ++depth_;
    cur_ = n->data();
    end_ = cur_ + n->ndata;
  }
  // Moves to the first entry after the current node's entries.
  void advance() {
    while (depth_ > 0) {
      const N* n = path_[depth_ - 1];
      if (next_kid_[depth_ - 1] < n->nkids) {
        push(n->kids()[next_kid_[depth_ - 1]++].get());
        if (cur_ != end_) return;
      } else {
        --depth_;
      }
    }
    cur_ = end_ = nullptr;
  }

  const Entry* cur_ = nullptr;  // nullptr at the end
  const Entry* end_ = nullptr;
  const N* path_[kMaxDepth] = {};
  uint8_t next_kid_[kMaxDepth] = {};
  uint8_t depth_ = 0;
};

// Walks the entries of one trie a run at a time, each run with the entries
// of another trie that sit in the same places: the same slots of nodes
// reached through the same fragments. Two tries that hold keys of the same
// hashes hold them in the same places, whatever order they were built in,
// so on two equal tries every entry meets its equal. A run is the rest of a
// node's entries, partnered in step by the other trie's node when the two
// have the same bitmaps, or by nothing where the other trie has no node
// there or in a collision list (unordered); where the two nodes are shaped
// otherwise, each entry is a run of its own, partnered by the other node's
// entry of the same fragment when it holds one inline. The partners are
// candidates only: whether they are equal is the caller's to see.
template <class Entry, class N>
class TrieZip {
 public:
  TrieZip() = default;
  TrieZip(const N* a, const N* b) {
    if (a) enter(a, b);
    advance();
  }

  bool done() const { return run_ == nullptr; }
  // The current run: size() entries of the first trie, and their partners
  // in the second (nullptr: none).
  const Entry* run() const { return run_; }
  const Entry* partners() const { return partners_; }
  uint32_t size() const { return n_; }
  // The low bits of its hash in which each entry of the current run differs
  // from every other entry of its trie: the fragments down to its node.
  unsigned apart_bits() const { return depth_ * kFragBits; }
  // Moves to the next run.
  void next() { advance(); }

 private:
  struct Level {
    const N* a;
    const N* b;       // the other trie's node in the same place, or nullptr
    bool same;        // b has a's bitmaps: entries and children pair in step
    uint32_t i, j;    // the next entry and child of a
    uint32_t drest;   // fragments of a's entries from i on (when !same and b)
    uint32_t krest;   // fragments of a's children from j on (likewise)
  };

  void enter(const N* a, const N* b) {
    if (depth_ == kMaxDepth - 1) b = nullptr;  // a collision list
    Level& l = path_[depth_++];
    l = {a, b, b && a->datamap == b->datamap && a->nodemap == b->nodemap, 0, 0, a->datamap, a->nodemap};
    // Nodes are scattered: asking at once for the children's headers, and
    // for the first child's whole block in both tries, overlaps their cache
    // misses. Each next child's block is asked for as its elder sibling is
    // entered (advance).
    for (uint32_t j = 0; j < a->nkids; ++j) __builtin_prefetch(a->kids()[j].get());
    if (b)
      for (uint32_t j = 0; j < b->nkids; ++j) __builtin_prefetch(b->kids()[j].get());
    if (a->nkids > 0) ask_for_block(a->kids()[0].get());
    if (l.same && b->nkids > 0) ask_for_block(b->kids()[0].get());
  }
  static void ask_for_block(const N* n) {
    constexpr size_t kLine = 64, kLines = 5;
    const char* p = reinterpret_cast<const char*>(n);
    for (size_t q = 0; q < kLines; ++q) __builtin_prefetch(p + q * kLine);
  }

  void advance() {
    while (depth_ > 0) {
      Level& l = path_[depth_ - 1];
      const N* a = l.a;
      if (l.i < a->ndata) {
        run_ = a->data() + l.i;
        if (!l.b || l.same) {
          partners_ = l.b ? l.b->data() + l.i : nullptr;
          n_ = a->ndata - l.i;
          l.i = a->ndata;
        } else {
          const uint32_t bit = l.drest & -l.drest;
          l.drest &= l.drest - 1;
          partners_ = (l.b->datamap & bit) ? l.b->data() + slot_of(l.b->datamap, bit) : nullptr;
          n_ = 1;
          ++l.i;
        }
        return;
      }
      if (l.j < a->nkids) {
        const N* kid = a->kids()[l.j].get();
        const N* other = nullptr;
        if (l.same) {
          other = l.b->kids()[l.j].get();
        } else if (l.b) {
          const uint32_t bit = l.krest & -l.krest;
          l.krest &= l.krest - 1;
          if (l.b->nodemap & bit) other = l.b->kids()[slot_of(l.b->nodemap, bit)].get();
        }
        ++l.j;
        if (l.j < a->nkids) {
          ask_for_block(a->kids()[l.j].get());
          if (l.same) ask_for_block(l.b->kids()[l.j].get());
        }
        enter(kid, other);
        continue;
      }
      --depth_;
    }
    run_ = partners_ = nullptr;
    n_ = 0;
  }

  const Entry* run_ = nullptr;
  const Entry* partners_ = nullptr;
  uint32_t n_ = 0;
  Level path_[kMaxDepth];
  uint8_t depth_ = 0;
};

// KeyOf::get(entry) gives an entry's key. Hash and Eq are default-constructed
// at each use. Storage (base/node_pool.hpp) gives the pool new nodes come from.
template <class Entry, class Key, class KeyOf, class Hash, class Eq, class Storage>
class Trie {
  using N = Node<Entry, Storage>;
  using Ref = typename N::Ref;
  using L = NodeLayout<Entry, Storage>;
  static constexpr bool kTraced = NodeKind<Storage>::kTraced;

 public:
  using const_iterator = TrieIterator<Entry, N>;
  using storage_type = Storage;
  using key_type = Key;
  enum class Put { Kept, Replaced, Added };
  // What put does with an equal key's entry (replace it, else keep it), and
  // whether the entry put refers to nothing the collector traces.
  struct PutHow {
    bool replace;
    bool plain;
  };

  // Only a counted trie may be built without a storage (a traced one needs
  // its space).
  Trie() = default;
  explicit Trie(Storage s) : storage_(std::move(s)) {}
  Trie(const Trie& o) : root_(o.root_), size_(o.size_), storage_(o.storage_) {
    if constexpr (kTraced) {
      o.traced_.token = 0;
      pin(root_);
    }
  }
  Trie& operator=(const Trie& o) {
    if (this != &o) *this = Trie(o);
    return *this;
  }
  Trie(Trie&& o) noexcept
      : root_(std::exchange(o.root_, Ref())), size_(std::exchange(o.size_, 0)), storage_(o.storage_) {
    if constexpr (kTraced) {
      traced_.token = std::exchange(o.traced_.token, 0);
      if (o.traced_.held) pin(root_);
    }
  }
  Trie& operator=(Trie&& o) noexcept {
    if (this == &o) return *this;
    if constexpr (kTraced) {
      // This handle pins its new root unless the heap holds it; the pin o
      // held, if any, passes over.
      bool o_pins = !o.traced_.held && o.root_;
      Ref r = std::exchange(o.root_, Ref());
      if (r && traced_.held && o_pins) o.space()->unpin(r.get());
      if (r && !traced_.held && !o_pins) o.space()->pin(r.get());
      unpin(root_);
      root_ = r;
      traced_.token = std::exchange(o.traced_.token, 0);
    } else {
      Ref r = std::move(o.root_);
      root_ = std::move(r);
    }
    size_ = std::exchange(o.size_, 0);
    storage_ = o.storage_;
    return *this;
  }
  ~Trie() {
    if constexpr (kTraced) unpin(root_);
  }

  // The pool this trie's new nodes come from (nullptr: the system allocator).
  NodePool* pool() const
    requires(!kTraced)
  {
    return storage_.pool();
  }
  void use_pool(NodePool* p)
    requires(!kTraced)
  {
    storage_.use(p);
  }
  // Traced tries: the space of the nodes, and the handing over of the
  // handle to a heap object (it stops pinning its root).
  NodeSpace* space() const
    requires kTraced
  {
    return storage_.space();
  }
  void hold_in_heap()
    requires kTraced
  {
    if (traced_.held) return;
    unpin(root_);
    traced_.held = true;
  }
  // Calls f(entry) for the entries of the nodes of the subtree at a pinned
  // node h not marked in the space's current epoch, and marks them; a
  // minor marking (!full) follows only the children that may be unmarked.
  template <class F>
  static void visit_pinned(const NodeSpace::Header* h, uint16_t epoch, bool full, F&& f)
    requires kTraced
  {
    mark_node(static_cast<const N*>(h), epoch, full, f);
  }
  // Calls f(node header) for every node of the trie.
  template <class F>
  void for_each_node(F&& f) const
    requires kTraced
  {
    if (root_) each_node(root_.get(), f);
  }
  template <class F>
  static void nodes_below(const NodeSpace::Header* h, F&& f)
    requires kTraced
  {
    each_node(static_cast<const N*>(h), f);
  }
  // The children of node h that are not marked in epoch and that a minor
  // marking reaching h would not follow: none while the marks and youngmaps
  // are sound (a marked node's children are marked; an unmarked node's
  // unmarked children are in its youngmap).
  static size_t hidden_kids(const NodeSpace::Header* h, uint16_t epoch)
    requires kTraced
  {
    const N* n = static_cast<const N*>(h);
    uint32_t follows = n->mark == epoch ? 0 : n->youngmap;
    size_t hidden = 0;
    uint32_t j = 0;
    for (uint32_t rest = n->nodemap; rest; rest &= rest - 1, ++j)
      hidden += n->kids()[j]->mark != epoch && !(follows & rest & -rest);
    return hidden;
  }

  // The entries of node h that refer to something (refers(entry)) though h
  // is marked plain: none while the plain marks are sound.
  template <class F>
  static size_t false_plain(const NodeSpace::Header* h, F&& refers)
    requires kTraced
  {
    const N* n = static_cast<const N*>(h);
    size_t bad = 0;
    if (n->plain())
      for (uint32_t i = 0; i < n->ndata; ++i) bad += refers(n->data()[i]);
    return bad;
  }

  size_t size() const { return size_; }
  using zip_cursor = TrieZip<Entry, N>;
  // This trie's entries with their partners in o (see TrieZip).
  zip_cursor zip(const Trie& o) const { return zip_cursor(root_.get(), o.root_.get()); }
  const_iterator begin() const { return const_iterator(root_.get()); }
  const_iterator end() const { return const_iterator(); }

  const Entry* find(const Key& k) const {
    return find_if(hash(k), [&](const Entry& e) { return Eq{}(KeyOf::get(e), k); });
  }

  // The first entry that accepts among those a lookup of hash h meets: an
  // entry whose key hashes to h is among them when it is in the trie. The
  // one place where a key of hash h can sit is looked at, nothing else.
  template <class Accepts>
  const Entry* find_if(uint64_t h, Accepts&& accepts) const {
    if (!root_) return nullptr;
    const N* n = root_.get();
    for (unsigned shift = 0; shift < kHashBits; shift += kFragBits) {
      uint32_t bit = frag_bit(h, shift);
      if (n->datamap & bit) {
        const Entry& e = n->data()[slot_of(n->datamap, bit)];
        return accepts(e) ? &e : nullptr;
      }
      if (!(n->nodemap & bit)) return nullptr;
      n = n->kids()[slot_of(n->nodemap, bit)].get();
      ask_for_body(n);
    }
    const Entry* d = n->data();
    for (uint32_t i = 0; i < n->ndata; ++i)
      if (accepts(d[i])) return &d[i];
    return nullptr;
  }

  // The first entry that accepts among those whose hashes may agree with h
  // in their low `low_bits` bits (a multiple of kFragBits): the one place
  // of that prefix is walked down to, and the whole subtree found there is
  // looked at. Every entry whose hash has the prefix is among those met.
  template <class Accepts>
  const Entry* find_if_prefix(uint64_t h, unsigned low_bits, Accepts&& accepts) const {
    if (!root_) return nullptr;
    const N* n = root_.get();
    for (unsigned shift = 0; shift < low_bits; shift += kFragBits) {
      uint32_t bit = frag_bit(h, shift);
      if (n->datamap & bit) {
        const Entry& e = n->data()[slot_of(n->datamap, bit)];
        return accepts(e) ? &e : nullptr;
      }
      if (!(n->nodemap & bit)) return nullptr;
      n = n->kids()[slot_of(n->nodemap, bit)].get();
    }
    return find_in_subtree(n, accepts);
  }

  // Traced tries: calls f(entry) for the entries of every node that no
  // marking of the space's epoch reached since a change in place went
  // through it, and marks those nodes with the epoch. Nodes are shared
  // between tries, so a walk stops at what the walk of another trie already
  // saw. A full collection starts a new epoch and follows every child
  // (revisit); a minor one follows only the children a node's youngmap
  // names.
  template <class F>
  void visit_new(F&& f, bool revisit) const
    requires kTraced
  {
    if (root_) mark_node(root_.get(), space()->epoch(), revisit, f);
  }

  // Adds e, or, when an entry with an equal key is present, replaces that
  // entry (replace) or keeps it (!replace). plain: e refers to nothing the
  // collector traces, so the nodes it goes into stay known to refer to
  // nothing (a traced trie's markings then skip their entries).
  Put insert(Entry e, bool replace, bool plain = false) {
    uint64_t h = hash(KeyOf::get(e));
    claim();
    if (!root_) {
      Ref r = make(1, 0);
      insert_at(r->data(), r->ndata, 0, std::move(e));
      r->datamap = frag_bit(h, 0);
      keep_plain(r.get(), plain);
      set_root(std::move(r));
      size_ = 1;
      return Put::Added;
    }
    Put out = Put::Kept;
    if (Ref r = put(root_.get(), true, e, h, 0, {replace, plain}, out)) set_root(std::move(r));
    if (out == Put::Added) ++size_;
    return out;
  }

  // Fills this counted trie, when empty, with n entries at once: the trie
  // that inserting them in order gives (an entry whose key equals an
  // earlier one's replaces it in its place, or is dropped, as `replace`
  // says), with every node made once at its final size and no key hashed
  // twice. key_at(i) is the key of entry i; take(i) gives entry i to move
  // into the trie, for the entries kept only (each once).
  template <class KeyAt, class Take>
  void fill(size_t n, KeyAt&& key_at, Take&& take, bool replace)
    requires(!kTraced)
  {
    fill_all(n, key_at, take, replace, [](size_t) { return false; }, [](size_t) { return true; });
  }
  // The same, paying as it goes: pay(k) before the k entries of each group
  // under the root are placed; when it answers false the fill ends there,
  // false, and the trie holds the groups placed so far (what inserting
  // just their entries gives), the other entries never taken.
  template <class KeyAt, class Take, class Pay>
  bool fill(size_t n, KeyAt&& key_at, Take&& take, bool replace, Pay&& pay)
    requires(!kTraced)
  {
    return fill_all(n, key_at, take, replace, [](size_t) { return false; }, pay);
  }
  // The same for a traced trie; plain_at(i) tells whether entry i refers to
  // nothing the collector traces (as insert's plain). Nothing here may
  // collect: the new nodes are reachable from the root only once it is set,
  // so the caller holds collection off while it fills.
  template <class KeyAt, class Take, class PlainAt>
  void fill(size_t n, KeyAt&& key_at, Take&& take, bool replace, PlainAt&& plain_at)
    requires kTraced
  {
    fill_all(n, key_at, take, replace, plain_at, [](size_t) { return true; });
  }
  // The same, paying as the counted fill above does.
  template <class KeyAt, class Take, class PlainAt, class Pay>
  bool fill(size_t n, KeyAt&& key_at, Take&& take, bool replace, PlainAt&& plain_at, Pay&& pay)
    requires kTraced
  {
    return fill_all(n, key_at, take, replace, plain_at, pay);
  }

  // Removes the entry whose key equals k, if any.
  bool erase(const Key& k) {
    if (!root_) return false;
    claim();
    bool removed = false;
    if (Ref r = take(root_.get(), true, k, hash(k), 0, removed)) set_root(std::move(r));
    if (!removed) return false;
    if (--size_ == 0) set_root(Ref());
    return true;
  }

 private:
  // One change to a node's arrays, applied while building a new node: leave
  // out entry drop_data and child drop_kid, place *data at entry index
  // put_data and *kid at child index put_kid of the result.
  struct Edit {
    uint32_t datamap, nodemap;  // of the result
    uint32_t drop_data = kNoSlot, put_data = kNoSlot;
    Entry* data = nullptr;
    bool data_plain = false;  // *data refers to nothing the collector traces
    uint32_t drop_kid = kNoSlot, put_kid = kNoSlot;
    Ref* kid = nullptr;
    uint32_t kid_bit = 0;  // fragment of *kid
  };

  // Traced nodes: marks n and its unmarked descendants with epoch. When f
  // returns whether an entry refers to anything, the entries of a node
  // found to refer to nothing are not visited again.
  //
  // Every child of a marked node is marked (until a change in place unmarks
  // the path to what it changes), and every child that may be unmarked is
  // in its parent's youngmap (see note_young). So a minor marking (!full)
  // follows only the youngmap, without reading the marks of the old
  // children; a full one (a new epoch: nothing is marked) follows all. A
  // marked node's youngmap is cleared: its children are all marked now.
  template <class F>
  static void mark_node(const N* n, uint16_t epoch, bool full, F& f) {
    if (n->mark == epoch) return;
    n->mark = epoch;
    uint32_t young = n->youngmap & n->nodemap;
    n->youngmap = 0;
    if (!n->plain()) {
      const Entry* d = n->data();
      if constexpr (!std::is_void_v<decltype(f(*d))>) {
        bool refers = false;
        for (uint32_t i = 0; i < n->ndata; ++i) refers |= f(d[i]);
        n->set_plain(!refers);
      } else {
        for (uint32_t i = 0; i < n->ndata; ++i) f(d[i]);
      }
    }
    // The children are scattered over the space: asking for all those to
    // follow at once overlaps their cache misses.
    const Ref* kids = n->kids();
    if (full) {
      for (uint32_t j = 0; j < n->nkids; ++j) __builtin_prefetch(kids[j].get());
      for (uint32_t j = 0; j < n->nkids; ++j) mark_node(kids[j].get(), epoch, full, f);
      return;
    }
    for (uint32_t y = young; y; y &= y - 1) __builtin_prefetch(kids[slot_of(n->nodemap, y & -y)].get());
    for (; young; young &= young - 1)
      mark_node(kids[slot_of(n->nodemap, young & -young)].get(), epoch, full, f);
  }
  template <class F>
  static void each_node(const N* n, F& f) {
    f(static_cast<const NodeSpace::Header*>(n));
    for (uint32_t j = 0; j < n->nkids; ++j) each_node(n->kids()[j].get(), f);
  }
  // A step down to node n reads its header first, then the child or entry
  // the step looks for, further on in its block: the lines after the
  // header are asked for at once, so that their cache misses overlap the
  // header's. (Past the end of a small block they fetch idle bytes.)
  // The first entry of n's subtree that accepts (children at most
  // kMaxDepth deep, so the recursion is bounded).
  template <class Accepts>
  static const Entry* find_in_subtree(const N* n, Accepts& accepts) {
    const Entry* d = n->data();
    for (uint32_t i = 0; i < n->ndata; ++i)
      if (accepts(d[i])) return &d[i];
    for (uint32_t i = 0; i < n->nkids; ++i)
      if (const Entry* e = find_in_subtree(n->kids()[i].get(), accepts)) return e;
    return nullptr;
  }
  static void ask_for_body(const N* n) {
    constexpr size_t kLine = 64, kLines = 4;
    const char* p = reinterpret_cast<const char*>(n);
    for (size_t q = 1; q <= kLines; ++q) __builtin_prefetch(p + q * kLine);
  }
  // Whether n may change in place (it and the path above it belong to this
  // trie alone); a traced one stops counting as marked. Its plain
  // mark stays: only an entry put in place can refer to something, and the
  // change clears the mark then (written).
  bool owned(N* n, bool own_path) const {
    if constexpr (kTraced) {
      if (!own_path || n->edit != traced_.token) return false;
      n->mark = 0;
    } else {
      if (!own_path || n->refs != 1) return false;
    }
    return true;
  }
  // Traced tries: n, changed in place, has an entry put in it that refers to
  // something (!plain) or not.
  static void written(N* n, bool plain) {
    if constexpr (kTraced)
      if (!plain) n->set_plain(false);
  }
  // Traced tries: n is known to hold only entries that refer to nothing.
  static bool is_plain(const N* n) {
    if constexpr (kTraced)
      return n->plain();
    else
      return false;
  }
  // Traced tries: a node just built is plain when every entry it holds is.
  static void keep_plain(N* m, bool plain) {
    if constexpr (kTraced) m->set_plain(plain);
  }
  // Traced tries: records in n's youngmap that its child under fragment bit
  // is new or changes in place (a minor marking must follow it).
  static void note_young(N* n, uint32_t bit) {
    if constexpr (kTraced) n->youngmap |= bit;
  }
  // Traced tries: takes an edit token before a change, so that the nodes
  // the change makes may change in place later.
  void claim() {
    if constexpr (kTraced)
      if (traced_.token == 0) traced_.token = space()->new_token();
  }
  void pin(const Ref& r) const {
    if constexpr (kTraced)
      if (r && !traced_.held) space()->pin(r.get());
  }
  void unpin(const Ref& r) const {
    if constexpr (kTraced)
      if (r && !traced_.held) space()->unpin(r.get());
  }
  void set_root(Ref r) {
    if constexpr (kTraced) {
      pin(r);
      unpin(root_);
      root_ = r;
    } else {
      root_ = std::move(r);
    }
  }
  template <class KeyAt, class Take, class PlainAt, class Pay>
  bool fill_all(size_t n, KeyAt& key_at, Take& take, bool replace, PlainAt&& plain_at, Pay&& pay) {
    claim();
    if (root_) {  // not empty: one at a time
      for (size_t i = 0; i < n; ++i) {
        if (!pay(1)) return false;
        bool plain = plain_at(i);
        insert(take(i), replace, plain);
      }
      return true;
    }
    if (n == 0) return true;
    // Neither is cleared: each slot is written before it is read.
    Slots order(n);
    constexpr size_t kHashesPaid = 4096;
    for (size_t i = 0; i < n; ++i) {
      if (i % kHashesPaid == 0 && !pay(std::min(n - i, kHashesPaid))) return false;
      order[i] = Slot{hash(key_at(i)), i};
    }
    Slots spare(n);
    Fill<KeyAt, Take, PlainAt, Pay> f{order, spare, key_at, take, plain_at, pay, replace};
    Ref r = fill_node(f, 0, n, 0);
    if (f.kept > 0) set_root(std::move(r));
    size_ = f.kept;
    return !f.stopped;
  }
  // An entry given to fill: its hash and its index.
  struct Slot {
    uint64_t hash;
    size_t index;
  };
  using Slots = std::vector<Slot, LargeAllocator<Slot>>;
  // What fill works on: the entries not yet placed, each subtree's a run of
  // order (in the order given), and room to regroup a run.
  template <class KeyAt, class Take, class PlainAt, class Pay>
  struct Fill {
    Slots& order;
    Slots& spare;
    KeyAt& key_at;
    Take& take;
    PlainAt& plain_at;
    Pay& pay;
    bool replace;
    size_t kept = 0;
    bool stopped = false;
  };

  // Drops the entries of run [b, e) (all of one hash) whose key equals an
  // earlier one's; when replacing, the later entry takes the earlier one's
  // place. Gives the new end of the run.
  template <class F>
  static size_t fill_unique(F& f, size_t b, size_t e) {
    size_t out = b;
    for (size_t i = b; i < e; ++i) {
      size_t j = b;
      while (j < out && !Eq{}(f.key_at(f.order[j].index), f.key_at(f.order[i].index))) ++j;
      if (j == out) f.order[out++] = f.order[i];
      else if (f.replace) f.order[j] = f.order[i];
    }
    return out;
  }

  static constexpr size_t kPrefetchRun = 64;

  static bool one_hash(const Slots& order, size_t b, size_t e) {
    for (size_t i = b + 1; i < e; ++i)
      if (order[i].hash != order[b].hash) return false;
    return true;
  }

  // The subtree at level shift of the entries of run [b, e), at least one
  // after dropping equal keys (unique: they are dropped already; the run is
  // then of one hash).
  template <class F>
  Ref fill_node(F& f, size_t b, size_t e, unsigned shift, bool unique = false) {
    if (shift >= kHashBits) {
      if (!unique) e = fill_unique(f, b, e);
      Ref r = make(static_cast<uint32_t>(e - b), 0);
      bool plain = true;
      for (size_t i = b; i < e; ++i) plain &= fill_entry(f, r.get(), f.order[i].index);
      keep_plain(r.get(), plain);
      return r;
    }
    // Near the leaves a run's entries are all placed soon: their misses are
    // started before it is regrouped, so that they overlap that work.
    if (e - b <= kPrefetchRun)
      for (size_t i = b; i < e; ++i) __builtin_prefetch(&f.key_at(f.order[i].index));
    // The run regrouped by fragment, keeping the order within a group.
    size_t starts[kBitmapSlots + 1] = {};
    auto frag = [&](const Slot& x) { return static_cast<uint32_t>((x.hash >> shift) & (kBitmapSlots - 1)); };
    for (size_t i = b; i < e; ++i) ++starts[frag(f.order[i]) + 1];
    for (uint32_t g = 0; g < kBitmapSlots; ++g) starts[g + 1] += starts[g];
    size_t at[kBitmapSlots];
    for (uint32_t g = 0; g < kBitmapSlots; ++g) at[g] = b + starts[g];
    for (size_t i = b; i < e; ++i) f.spare[at[frag(f.order[i])]++] = f.order[i];
    std::copy(f.spare.begin() + static_cast<std::ptrdiff_t>(b), f.spare.begin() + static_cast<std::ptrdiff_t>(e),
              f.order.begin() + static_cast<std::ptrdiff_t>(b));
    // A group of one entry (after dropping equal keys) stays here, a larger
    // one goes into a child.
    size_t ends[kBitmapSlots];
    uint32_t datamap = 0, nodemap = 0;
    uint32_t deduped = unique ? ~uint32_t{0} : 0;  // groups whose equal keys are dropped
    for (uint32_t g = 0; g < kBitmapSlots; ++g) {
      size_t gb = b + starts[g], ge = b + starts[g + 1];
      if (!unique && ge > gb + 1 && one_hash(f.order, gb, ge)) {
        ge = fill_unique(f, gb, ge);
        deduped |= uint32_t{1} << g;
      }
      ends[g] = ge;
      if (ge == gb) continue;
      (ge == gb + 1 ? datamap : nodemap) |= uint32_t{1} << g;
    }
    Ref r = make(count_bits(datamap), count_bits(nodemap));
    r->datamap = datamap;
    r->nodemap = nodemap;
    // The entries placed here lie anywhere in what was given: their misses
    // are started together rather than met one by one.
    for (uint32_t bits = datamap; bits != 0; bits &= bits - 1)
      __builtin_prefetch(&f.key_at(f.order[b + starts[std::countr_zero(bits)]].index));
    bool plain = true;
    for (uint32_t g = 0; g < kBitmapSlots; ++g) {
      size_t gb = b + starts[g];
      if (shift == 0 && ends[g] > gb && !f.pay(ends[g] - gb)) {
        // Stopped: the root keeps the groups placed so far.
        const uint32_t placed = (uint32_t{1} << g) - 1;
        r->datamap &= placed;
        r->nodemap &= placed;
        f.stopped = true;
        break;
      }
      if (datamap & (uint32_t{1} << g)) {
        plain &= fill_entry(f, r.get(), f.order[gb].index);
      } else if (nodemap & (uint32_t{1} << g)) {
        insert_at(r->kids(), r->nkids, r->nkids, fill_node(f, gb, ends[g], shift + kFragBits, (deduped >> g) & 1));
        note_young(r.get(), uint32_t{1} << g);  // a new child: unmarked
      }
    }
    keep_plain(r.get(), plain);
    return r;
  }

  // Moves entry i to the end of n's entries; gives whether it is plain.
  template <class F>
  static bool fill_entry(F& f, N* n, size_t i) {
    bool plain = f.plain_at(i);
    insert_at(n->data(), n->ndata, n->ndata, Entry(f.take(i)));
    ++f.kept;
    return plain;
  }

  // A node with room for dcap entries and kcap children, holding none.
  Ref make(uint32_t dcap, uint32_t kcap) const {
    size_t bytes = L::bytes(dcap, kcap);
    if constexpr (kTraced) {
      static_assert(std::is_trivially_destructible_v<Entry>, "the sweep frees traced nodes as they are");
      static_assert(L::kAlign <= NodePool::kGranule);
      static_assert(L::kKidsOffset == NodeSpace::kNodeBytes && sizeof(typename L::Kid) == sizeof(void*) &&
                        alignof(Entry) == NodeSpace::kEntryAlign && sizeof(Entry) <= UINT8_MAX,
                    "the space sizes a node's block from its capacities");
      NodeSpace* s = space();
      N* n = std::construct_at(static_cast<N*>(s->template take<L::kAlign>(bytes)), dcap,
                               static_cast<uint8_t>(kcap));
      s->born(n, traced_.token, !std::is_same_v<Entry, Key>, sizeof(Entry));
      return Ref(n);
    } else {
      NodePool* p = pool();
      N* n = std::construct_at(static_cast<N*>(NodePool::acquire<L::kAlign>(p, bytes)), dcap,
                               static_cast<uint8_t>(kcap));
      n->pool = p;
      return Ref(n);
    }
  }

  static uint64_t hash(const Key& k) { return static_cast<uint64_t>(Hash{}(k)); }
  static bool same_key(const Entry& a, const Entry& b) {
    return Eq{}(KeyOf::get(a), KeyOf::get(b));
  }

  static uint32_t count_after(uint32_t n, uint32_t drop, uint32_t put) {
    return n - (drop != kNoSlot) + (put != kNoSlot);
  }
  // Capacity for need elements when an owned node outgrows cap: a quarter
  // more, so that building a trie element by element reallocates each node
  // a few times and leaves little room unused. (The blocks left behind go
  // back to the space at once; see NodeSpace::retire.)
  static uint32_t grown(uint32_t need, uint32_t cap, uint32_t limit) {
    if (need <= cap) return cap;
    return std::max(need, std::min(cap + std::max(cap / 4, 1u), limit));
  }

  // A new node holding n's contents changed by ed, with room for dcap entries
  // and kcap children. The contents are moved out of n when steal (n is about
  // to be dropped), else copied.
  Ref rebuild(N* n, const Edit& ed, bool steal, uint32_t dcap, uint32_t kcap) const {
    Ref r = make(dcap, kcap);
    N* m = r.get();
    m->datamap = ed.datamap;
    m->nodemap = ed.nodemap;
    if constexpr (kTraced) {
      splice_runs(m->data(), m->ndata, n->data(), n->ndata, ed.drop_data, ed.put_data, ed.data);
      splice_runs(m->kids(), m->nkids, n->kids(), n->nkids, ed.drop_kid, ed.put_kid, ed.kid);
    } else {
      splice_into(m->data(), m->ndata, n->data(), n->ndata, ed.drop_data, ed.put_data, ed.data,
                  steal);
      splice_into(m->kids(), m->nkids, n->kids(), n->nkids, ed.drop_kid, ed.put_kid, ed.kid,
                  steal);
    }
    // The children shared with n that may be unmarked are in n's youngmap
    // (empty when n is marked); the put child is new.
    if constexpr (kTraced) m->youngmap = (n->youngmap | ed.kid_bit) & ed.nodemap;
    keep_plain(m, is_plain(n) && (!ed.data || ed.data_plain));
    return r;
  }
  // Copy of a shared node with ed applied, sized exactly.
  Ref copy_with(N* n, const Edit& ed) const {
    return rebuild(n, ed, false, count_after(n->ndata, ed.drop_data, ed.put_data),
                   count_after(n->nkids, ed.drop_kid, ed.put_kid));
  }
  // An owned node too small for ed, moved into a larger one. Nothing refers
  // to n's block afterwards (the caller puts the new node in its place), so
  // a traced trie hands it back to the space.
  Ref regrow(N* n, const Edit& ed, uint32_t limit) const {
    uint32_t dneed = count_after(n->ndata, ed.drop_data, ed.put_data);
    uint32_t kneed = count_after(n->nkids, ed.drop_kid, ed.put_kid);
    Ref r = rebuild(n, ed, true, grown(dneed, n->data_cap, limit), grown(kneed, n->kid_cap, kBitmapSlots));
    if constexpr (kTraced) space()->retire(n);
    return r;
  }

  // Puts e (whose key hashes to h) into the subtree n at level shift.
  // own_path: the nodes above n belong to this trie alone. Returns the node
  // that takes n's place, or an empty handle when n itself holds the result
  // (changed in place, or left as it was).
  Ref put(N* n, bool own_path, Entry& e, uint64_t h, unsigned shift, PutHow how,
          Put& out) const {
    bool own = owned(n, own_path);
    if (shift >= kHashBits) return put_colliding(n, own, e, how, out);
    uint32_t bit = frag_bit(h, shift);
    if (n->datamap & bit) {
      uint32_t i = slot_of(n->datamap, bit);
      if (same_key(n->data()[i], e)) return replace_entry(n, own, i, e, how, out);
      out = Put::Added;
      return push_down(n, own, i, bit, e, h, shift);
    }
    if (n->nodemap & bit) {
      uint32_t j = slot_of(n->nodemap, bit);
      // The child may change in place (which unmarks it).
      if (own) note_young(n, bit);
      N* c = n->kids()[j].get();
      ask_for_body(c);
      Ref r = put(c, own, e, h, shift + kFragBits, how, out);
      return r ? replace_kid(n, own, j, bit, r) : Ref();
    }
    out = Put::Added;
    return add_entry(n, own, slot_of(n->datamap, bit), bit, e, how.plain, kBitmapSlots);
  }

  Ref put_colliding(N* n, bool own, Entry& e, PutHow how, Put& out) const {
    for (uint32_t i = 0; i < n->ndata; ++i)
      if (same_key(n->data()[i], e)) return replace_entry(n, own, i, e, how, out);
    out = Put::Added;
    return add_entry(n, own, n->ndata, 0, e, how.plain, kUnbounded);
  }

  Ref replace_entry(N* n, bool own, uint32_t i, Entry& e, PutHow how, Put& out) const {
    if (!how.replace) {
      out = Put::Kept;
      return Ref();
    }
    out = Put::Replaced;
    if (own) {
      n->data()[i] = std::move(e);
      written(n, how.plain);
      return Ref();
    }
    Edit ed{n->datamap, n->nodemap};
    ed.drop_data = ed.put_data = i;
    ed.data = &e;
    ed.data_plain = how.plain;
    return copy_with(n, ed);
  }

  // Adds e as entry i under fragment bit (0 in a collision node).
  Ref add_entry(N* n, bool own, uint32_t i, uint32_t bit, Entry& e, bool plain, uint32_t limit) const {
    if (own && n->ndata < n->data_cap) {
      insert_at(n->data(), n->ndata, i, std::move(e));
      n->datamap |= bit;
      written(n, plain);
      return Ref();
    }
    Edit ed{n->datamap | bit, n->nodemap};
    ed.put_data = i;
    ed.data = &e;
    ed.data_plain = plain;
    return own ? regrow(n, ed, limit) : copy_with(n, ed);
  }

  // Entry i, whose fragment at this level equals e's but whose key differs,
  // moves with e into a new child.
  Ref push_down(N* n, bool own, uint32_t i, uint32_t bit, Entry& e, uint64_t h,
                unsigned shift) const {
    Entry& old = n->data()[i];
    uint64_t oh = hash(KeyOf::get(old));
    Ref sub = own ? pair_node(std::move(old), oh, std::move(e), h, shift + kFragBits)
                  : pair_node(Entry(old), oh, std::move(e), h, shift + kFragBits);
    uint32_t j = slot_of(n->nodemap, bit);
    if (own && drop_for_kid(n, i)) {
      insert_at(n->kids(), n->nkids, j, std::move(sub));
      n->datamap ^= bit;
      n->nodemap |= bit;
      note_young(n, bit);
      return Ref();
    }
    Edit ed{n->datamap ^ bit, n->nodemap | bit};
    ed.drop_data = i;
    ed.put_kid = j;
    ed.kid = &sub;
    ed.kid_bit = bit;
    return own ? regrow(n, ed, kBitmapSlots) : copy_with(n, ed);
  }

  // Owned node n drops entry i to make room for one more child: erases it
  // when the children have room, else (traced nodes) gives the entry's bytes
  // to the children, whose array ends where the entries begin: the entries
  // before i move up one slot, those after it are in place already. False,
  // n unchanged, when neither can be done.
  static bool drop_for_kid(N* n, uint32_t i) {
    if (n->nkids < n->kid_cap) {
      erase_at(n->data(), n->ndata, i);
      return true;
    }
    if constexpr (kTraced) {
      constexpr uint32_t kStep = sizeof(Entry) / sizeof(typename L::Kid);
      static_assert(kStep * sizeof(typename L::Kid) == sizeof(Entry) &&
                        L::data_offset(kStep) == L::data_offset(0) + sizeof(Entry) &&
                        L::data_offset(1 + kStep) == L::data_offset(1) + sizeof(Entry),
                    "an entry's bytes make whole child slots, and the entries begin one entry later");
      if (n->kid_cap + kStep > kBitmapSlots) return false;
      Entry* d = n->data();
      std::memmove(static_cast<void*>(d + 1), d, i * sizeof(Entry));
      n->kid_cap = static_cast<uint8_t>(n->kid_cap + kStep);
      n->data_cap -= 1;
      n->ndata -= 1;
      return true;
    }
    return false;
  }

  // The subtree at level shift holding exactly a (hash ha) and b (hash hb).
  Ref pair_node(Entry&& a, uint64_t ha, Entry&& b, uint64_t hb, unsigned shift) const {
    if (shift >= kHashBits) {
      Ref r = make(2, 0);
      insert_at(r->data(), r->ndata, 0, std::move(a));
      insert_at(r->data(), r->ndata, 1, std::move(b));
      return r;
    }
    uint32_t ba = frag_bit(ha, shift), bb = frag_bit(hb, shift);
    if (ba == bb) {
      Ref r = make(0, 1);
      insert_at(r->kids(), r->nkids, 0,
                pair_node(std::move(a), ha, std::move(b), hb, shift + kFragBits));
      r->nodemap = ba;
      note_young(r.get(), ba);
      return r;
    }
    Ref r = make(2, 0);
    insert_at(r->data(), r->ndata, 0, std::move(ba < bb ? a : b));
    insert_at(r->data(), r->ndata, 1, std::move(ba < bb ? b : a));
    r->datamap = ba | bb;
    return r;
  }

  // Replaces child j (under fragment bit) by c.
  Ref replace_kid(N* n, bool own, uint32_t j, uint32_t bit, Ref& c) const {
    if (own) {
      n->kids()[j] = std::move(c);
      note_young(n, bit);
      return Ref();
    }
    Edit ed{n->datamap, n->nodemap};
    ed.drop_kid = ed.put_kid = j;
    ed.kid = &c;
    ed.kid_bit = bit;
    return copy_with(n, ed);
  }

  // Removes the entry with key k (hash h) from the subtree n at level shift;
  // sets removed when there was one. Returns as put does.
  Ref take(N* n, bool own_path, const Key& k, uint64_t h, unsigned shift, bool& removed) const {
    bool own = owned(n, own_path);
    if (shift >= kHashBits) {
      for (uint32_t i = 0; i < n->ndata; ++i)
        if (Eq{}(KeyOf::get(n->data()[i]), k)) return drop_entry(n, own, i, 0, removed);
      return Ref();
    }
    uint32_t bit = frag_bit(h, shift);
    if (n->datamap & bit) {
      uint32_t i = slot_of(n->datamap, bit);
      return Eq{}(KeyOf::get(n->data()[i]), k) ? drop_entry(n, own, i, bit, removed) : Ref();
    }
    if (!(n->nodemap & bit)) return Ref();
    uint32_t j = slot_of(n->nodemap, bit);
    if (own) note_young(n, bit);
    Ref c = take(n->kids()[j].get(), own, k, h, shift + kFragBits, removed);
    if (!removed) return Ref();
    // The changed child belongs to this trie alone: it is new, or was changed
    // in place.
    N* child = c ? c.get() : n->kids()[j].get();
    if (child->ndata == 1 && child->nkids == 0) return pull_up(n, own, j, bit, child->data()[0], is_plain(child));
    return c ? replace_kid(n, own, j, bit, c) : Ref();
  }

  Ref drop_entry(N* n, bool own, uint32_t i, uint32_t bit, bool& removed) const {
    removed = true;
    if (own) {
      erase_at(n->data(), n->ndata, i);
      n->datamap ^= bit;
      return Ref();
    }
    Edit ed{n->datamap ^ bit, n->nodemap};
    ed.drop_data = i;
    return copy_with(n, ed);
  }

  // Replaces child j (under fragment bit), left holding only e, by e itself.
  Ref pull_up(N* n, bool own, uint32_t j, uint32_t bit, Entry& e, bool plain) const {
    uint32_t i = slot_of(n->datamap, bit);
    if (own && n->ndata < n->data_cap) {
      insert_at(n->data(), n->ndata, i, std::move(e));  // before the child goes
      erase_at(n->kids(), n->nkids, j);
      n->datamap |= bit;
      n->nodemap ^= bit;
      written(n, plain);
      return Ref();
    }
    Edit ed{n->datamap | bit, n->nodemap ^ bit};
    ed.drop_kid = j;
    ed.put_data = i;
    ed.data = &e;
    ed.data_plain = plain;
    return own ? regrow(n, ed, kBitmapSlots) : copy_with(n, ed);
  }

  struct TracedState {
    mutable uint32_t token = 0;  // edit token (0: none yet)
    bool held = false;           // held by a heap object: does not pin the root
  };
  struct NoState {};

  Ref root_;
  size_t size_ = 0;
  [[no_unique_address]] Storage storage_;
  [[no_unique_address]] std::conditional_t<kTraced, TracedState, NoState> traced_;
};

}  // namespace qv::hamt_detail

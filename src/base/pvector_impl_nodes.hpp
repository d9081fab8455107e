// Nodes of PVector's tree: leaves hold up to kWidth elements, inner nodes up
// to kWidth children with cumulative element counts, each in a buffer sized
// to its capacity, which grows geometrically where nodes grow in place and
// is exact where they are built or copied. Nodes are reference counted (not
// atomically: a vector belongs to one thread) through NodeRef, which is the
// only owner of node memory. A node's block comes from the pool recorded in
// it (base/node_pool.hpp): the functions that make nodes take the pool of the
// vector being changed, and splits and joins use that of the nodes they cut.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/node_pool.hpp"

namespace qv::pvec_detail {

inline constexpr uint32_t kBits = 5;
inline constexpr uint32_t kWidth = 1u << kBits;
// Inner nodes off the tree's left and right edges keep at least this many
// children, which bounds the height by a logarithm of the element count.
inline constexpr uint32_t kMinFill = kWidth / 2;

// Marks an inner node's capacity.
inline constexpr uint8_t kInnerBit = 0x80;

struct NodeHeader {
  uint32_t refs = 1;
  uint8_t count = 0;  // elements (leaf) or children (inner)
  uint8_t start = 0;  // leaf: buffer index of the first element
  uint8_t cap = 0;    // buffer capacity in elements (leaf) or children (inner, | kInnerBit)
  // Set by PVector::visit_new for the nodes it visited; cleared when the
  // node is found unshared, which every change in place checks first.
  mutable bool visited = false;
  NodePool* pool = nullptr;  // where the block came from
  bool is_leaf() const { return !(cap & kInnerBit); }
  uint32_t capacity() const { return cap & ~kInnerBit; }
};
static_assert(sizeof(NodeHeader) == 8 + sizeof(void*));

template <class T>
struct Leaf;
template <class T>
struct Inner;

// Intrusive, non-atomic reference to a leaf or an inner node.
template <class T>
class NodeRef {
 public:
  NodeRef() = default;
  NodeRef(const NodeRef& o) : p_(o.p_) {
    if (p_) ++p_->refs;
  }
  NodeRef(NodeRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  NodeRef& operator=(NodeRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~NodeRef() {
    if (p_ && --p_->refs == 0) dispose(p_);
  }

  // A new, empty inner node with room for cap children, in a block from pool.
  static NodeRef make_inner(NodePool* pool, uint32_t cap);
  // A new, empty leaf with room for cap elements, the first to go at buffer
  // index start, in a block from pool.
  static NodeRef make_leaf(NodePool* pool, uint32_t cap, uint32_t start);

  explicit operator bool() const { return p_ != nullptr; }
  const NodeHeader* get() const { return p_; }
  NodePool* pool() const { return p_->pool; }
  bool is_leaf() const { return p_->is_leaf(); }
  // Whether another owner shares the node. An unshared node may be changed
  // next, so it stops counting as visited.
  bool shared() const {
    if (p_->refs > 1) return true;
    p_->visited = false;
    return false;
  }
  uint32_t count() const { return p_->count; }
  Leaf<T>* leaf() const { return static_cast<Leaf<T>*>(p_); }
  Inner<T>* inner() const { return static_cast<Inner<T>*>(p_); }
  // Number of elements under this node.
  size_t size() const;
  // A private copy of the node sized to its contents (children are shared,
  // elements copied), in a block from pool.
  NodeRef clone(NodePool* pool) const;

 private:
  explicit NodeRef(NodeHeader* p) : p_(p) {}
  static void dispose(NodeHeader* p);
  NodeHeader* p_ = nullptr;
};

// A leaf is its header followed by a buffer of cap elements, allocated as
// one block; elements live at buffer indices [start, start + count).
template <class T>
struct Leaf : NodeHeader {
  static constexpr size_t kAlign = std::max(alignof(NodeHeader), alignof(T));
  static constexpr size_t data_offset() {
    return (sizeof(NodeHeader) + alignof(T) - 1) / alignof(T) * alignof(T);
  }
  // Bytes in the block of a leaf of capacity cap.
  static size_t bytes(uint32_t cap) { return data_offset() + size_t{cap} * sizeof(T); }

  Leaf(NodePool* pool, uint32_t capacity, uint32_t first)
      : NodeHeader{1, 0, static_cast<uint8_t>(first), static_cast<uint8_t>(capacity), false,
                   pool} {}
  Leaf(const Leaf&) = delete;
  Leaf& operator=(const Leaf&) = delete;
  ~Leaf() { std::destroy(begin(), end()); }

  T* data() {
    unsigned char* p = reinterpret_cast<unsigned char*>(this) + data_offset();
    return std::launder(reinterpret_cast<T*>(p));
  }
  const T* data() const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(this) + data_offset();
    return std::launder(reinterpret_cast<const T*>(p));
  }
  T* begin() { return data() + start; }
  T* end() { return begin() + count; }
  const T* begin() const { return data() + start; }
  const T* end() const { return begin() + count; }
  bool room_back() const { return start + count < cap; }
  bool room_front() const { return start > 0; }

  // Precondition: room_back().
  template <class U>
  void push_back(U&& x) {
    std::construct_at(end(), std::forward<U>(x));
    ++count;
  }
  // Precondition: room_front().
  template <class U>
  void push_front(U&& x) {
    std::construct_at(begin() - 1, std::forward<U>(x));
    --start;
    ++count;
  }
};

// An inner node is its header followed by cap slots, allocated as one block;
// slots [0, count) are in use. A slot pairs a child with the number of
// elements under it and the children before it.
template <class T>
struct Inner : NodeHeader {
  struct Slot {
    size_t size;
    NodeRef<T> child;
  };
  static constexpr size_t kAlign = alignof(Slot);
  static_assert(sizeof(NodeHeader) % alignof(Slot) == 0);
  // Bytes in the block of an inner node of capacity cap.
  static size_t bytes(uint32_t cap) { return sizeof(NodeHeader) + cap * sizeof(Slot); }

  Inner(NodePool* pool, uint32_t capacity)
      : NodeHeader{1, 0, 0, static_cast<uint8_t>(capacity | kInnerBit), false, pool} {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  ~Inner() { std::destroy(slots(), slots() + count); }

  Slot* slots() {
    unsigned char* p = reinterpret_cast<unsigned char*>(this) + sizeof(NodeHeader);
    return std::launder(reinterpret_cast<Slot*>(p));
  }
  const Slot* slots() const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(this) + sizeof(NodeHeader);
    return std::launder(reinterpret_cast<const Slot*>(p));
  }
  // Elements under children 0..j.
  size_t& size_at(uint32_t j) { return slots()[j].size; }
  size_t size_at(uint32_t j) const { return slots()[j].size; }
  NodeRef<T>& child_at(uint32_t j) { return slots()[j].child; }
  const NodeRef<T>& child_at(uint32_t j) const { return slots()[j].child; }
  size_t total() const { return count ? size_at(count - 1) : 0; }

  // Precondition: count < capacity().
  void push_back(NodeRef<T> c) {
    size_t n = total() + c.size();
    std::construct_at(slots() + count, Slot{n, std::move(c)});
    ++count;
  }
  // Precondition: count < capacity().
  void push_front(NodeRef<T> c) {
    size_t n = c.size();
    Slot* s = slots();
    std::construct_at(s + count, Slot{0, NodeRef<T>()});
    for (uint32_t j = count; j > 0; --j) {
      s[j].size = s[j - 1].size + n;
      s[j].child = std::move(s[j - 1].child);
    }
    s[0] = Slot{n, std::move(c)};
    ++count;
  }
  // Appends a child with the given cumulative size, as copied from another node.
  void push_slot(size_t size, NodeRef<T> c) {
    std::construct_at(slots() + count, Slot{size, std::move(c)});
    ++count;
  }
};

template <class T>
NodeRef<T> NodeRef<T>::make_inner(NodePool* pool, uint32_t cap) {
  void* block = NodePool::acquire<Inner<T>::kAlign>(pool, Inner<T>::bytes(cap));
  return NodeRef(std::construct_at(static_cast<Inner<T>*>(block), pool, cap));
}

template <class T>
NodeRef<T> NodeRef<T>::make_leaf(NodePool* pool, uint32_t cap, uint32_t start) {
  void* block = NodePool::acquire<Leaf<T>::kAlign>(pool, Leaf<T>::bytes(cap));
  return NodeRef(std::construct_at(static_cast<Leaf<T>*>(block), pool, cap, start));
}

template <class T>
size_t NodeRef<T>::size() const {
  return p_->is_leaf() ? p_->count : inner()->total();
}

template <class T>
void NodeRef<T>::dispose(NodeHeader* p) {
  NodePool* pool = p->pool;
  if (p->is_leaf()) {
    auto* l = static_cast<Leaf<T>*>(p);
    size_t bytes = Leaf<T>::bytes(l->cap);
    std::destroy_at(l);
    NodePool::release<Leaf<T>::kAlign>(pool, l, bytes);
  } else {
    auto* n = static_cast<Inner<T>*>(p);
    size_t bytes = Inner<T>::bytes(n->capacity());
    std::destroy_at(n);  // releases the children: recursion as deep as the tree
    NodePool::release<Inner<T>::kAlign>(pool, n, bytes);
  }
}

// An empty inner node with room for cap children.
template <class T>
NodeRef<T> new_inner(NodePool* pool, uint32_t cap) {
  return NodeRef<T>::make_inner(pool, cap);
}

// A copy of inner node n with room for cap >= n.count() children, sharing them.
template <class T>
NodeRef<T> inner_copy(NodePool* pool, const NodeRef<T>& n, uint32_t cap) {
  NodeRef<T> r = new_inner<T>(pool, cap);
  const Inner<T>* in = n.inner();
  for (uint32_t j = 0; j < in->count; ++j) r.inner()->push_slot(in->size_at(j), in->child_at(j));
  return r;
}

// An empty leaf with room for cap elements, the first going at buffer index start.
template <class T>
NodeRef<T> new_leaf(NodePool* pool, uint32_t cap, uint32_t start) {
  return NodeRef<T>::make_leaf(pool, cap, start);
}

// A leaf of capacity cap holding copies of [src, src + n) (n <= cap) from
// buffer index start on. A half-built leaf is owned by its NodeRef, which
// destroys the elements built so far if a copy throws.
template <class T>
NodeRef<T> leaf_of(NodePool* pool, const T* src, size_t n, uint32_t cap, uint32_t start) {
  NodeRef<T> r = new_leaf<T>(pool, cap, start);
  for (size_t j = 0; j < n; ++j) r.leaf()->push_back(src[j]);
  return r;
}

// A leaf holding exactly copies of [src, src + n), n <= kWidth.
template <class T>
NodeRef<T> leaf_of(NodePool* pool, const T* src, size_t n) {
  return leaf_of(pool, src, n, static_cast<uint32_t>(n), 0);
}

template <class T>
NodeRef<T> NodeRef<T>::clone(NodePool* pool) const {
  if (!p_->is_leaf()) return inner_copy(pool, *this, count());
  return leaf_of(pool, leaf()->begin(), count());
}

// Calls f on the elements under r, skipping nodes already visited unless
// revisit, and marks the nodes visited (PVector::visit_new). The height of a
// tree is logarithmic in its size, so the recursion stays shallow.
template <class T, class F>
void visit_node(const NodeRef<T>& r, F& f, bool revisit) {
  const NodeHeader* h = r.get();
  if (h->visited && !revisit) return;
  if (h->is_leaf()) {
    for (const T& x : *r.leaf()) f(x);
  } else {
    const Inner<T>* in = r.inner();
    for (uint32_t j = 0; j < in->count; ++j) visit_node(in->child_at(j), f, revisit);
  }
  h->visited = true;
}

// Replaces r by a private copy when another owner shares it.
template <class T>
void make_unique(NodePool* pool, NodeRef<T>& r) {
  if (r.shared()) r = r.clone(pool);
}

// Capacity growth: the next power of two that holds n elements, at most kWidth.
inline uint32_t grown_cap(uint32_t n) { return std::min(kWidth, std::bit_ceil(n)); }

// Makes inner node r (count < kWidth) private with room for one more child:
// a shared node is copied with exactly that room, a full private one moves
// to a buffer grown geometrically.
template <class T>
void make_inner_room(NodePool* pool, NodeRef<T>& r) {
  uint32_t n = r.count();
  if (r.shared()) {
    r = inner_copy(pool, r, n + 1);
  } else if (n == r.get()->capacity()) {
    NodeRef<T> out = new_inner<T>(pool, grown_cap(n + 1));
    Inner<T>* in = r.inner();
    for (uint32_t j = 0; j < n; ++j)
      out.inner()->push_slot(in->size_at(j), std::move(in->child_at(j)));
    r = std::move(out);
  }
}

// Replaces leaf r (count < kWidth) by one with room for one more element at
// its back (back) or front (!back). A shared leaf is copied into a leaf of
// exactly the size needed. A private one moves to a leaf of at least
// min_cap elements that grows geometrically; its elements go to the end
// where the next push will go, or to the middle when the leaf had room at its
// other end, which tells that it grows at both ends.
template <class T>
void make_room(NodePool* pool, NodeRef<T>& r, bool back, uint32_t min_cap) {
  const Leaf<T>* old = r.leaf();
  uint32_t n = old->count;
  uint32_t cap = n + 1;
  bool both = false;
  if (!r.shared()) {
    cap = std::max(grown_cap(n + 1), std::min(min_cap, kWidth));
    both = back ? old->room_front() : old->room_back();
  }
  // spare >= 1 slots; with both, they are split between the ends.
  uint32_t spare = cap - n, front_spare = both ? spare / 2 : 0;
  uint32_t first = back ? front_spare : spare - front_spare;
  NodeRef<T> out = new_leaf<T>(pool, cap, first);
  Leaf<T>* dst = out.leaf();
  if constexpr (std::is_nothrow_move_constructible_v<T>) {
    if (!r.shared()) {
      for (T& x : *r.leaf()) dst->push_back(std::move(x));
      r = std::move(out);
      return;
    }
  }
  for (const T& x : *old) dst->push_back(x);
  r = std::move(out);
}

}  // namespace qv::pvec_detail

// Nodes of PVector's tree: leaves hold up to kWidth elements, inner nodes up
// to kWidth children with cumulative element counts, each in a buffer sized
// to its capacity, which grows geometrically where nodes grow in place and
// is exact where they are built or copied. Nodes are reference counted (not
// atomically: a vector belongs to one thread) through NodeRef, which is the
// only owner of node memory.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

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
  // Written by the walk through const access (hence mutable, as inert): a
  // record of the collector's, not a reference, so no write barrier
  // concerns it.
  mutable bool visited : 1 = false;
  // Set with visited when the walk found no element under the node that
  // its callback cared about (see visit_node); cleared with visited.
  mutable bool inert : 1 = false;
  bool is_leaf() const { return !(cap & kInnerBit); }
  uint32_t capacity() const { return cap & ~kInnerBit; }
};
static_assert(sizeof(NodeHeader) == 8);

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

  // A new, empty inner node with room for cap children.
  static NodeRef make_inner(uint32_t cap);
  // A new, empty leaf with room for cap elements, the first to go at buffer
  // index start.
  static NodeRef make_leaf(uint32_t cap, uint32_t start);

  explicit operator bool() const { return p_ != nullptr; }
  const NodeHeader* get() const { return p_; }
  bool is_leaf() const { return p_->is_leaf(); }
  // Whether another owner shares the node. An unshared node may be changed
  // next, so it stops counting as visited.
  bool shared() const {
    if (p_->refs > 1) return true;
    changed();
    return false;
  }
  // Makes the node count as not visited, before a change in place.
  void changed() const {
    p_->visited = false;
    p_->inert = false;
  }
  uint32_t count() const { return p_->count; }
  Leaf<T>* leaf() const { return static_cast<Leaf<T>*>(p_); }
  Inner<T>* inner() const { return static_cast<Inner<T>*>(p_); }
  // Number of elements under this node.
  size_t size() const;
  // A private copy of the node sized to its contents (children are shared,
  // elements copied).
  NodeRef clone() const;

 private:
  explicit NodeRef(NodeHeader* p) : p_(p) {}
  static void dispose(NodeHeader* p);
  NodeHeader* p_ = nullptr;
};

// The unit a node's block is allocated in.
template <size_t A>
struct alignas(A) NodeUnit {
  unsigned char bytes[A];
};

// A leaf is its header followed by a buffer of cap elements, allocated as
// one block; elements live at buffer indices [start, start + count).
template <class T>
struct Leaf : NodeHeader {
  using Unit = NodeUnit<std::max(alignof(NodeHeader), alignof(T))>;
  static constexpr size_t data_offset() {
    return (sizeof(NodeHeader) + alignof(T) - 1) / alignof(T) * alignof(T);
  }
  // Units in the block of a leaf of capacity cap.
  static size_t units(uint32_t cap) {
    return (data_offset() + size_t{cap} * sizeof(T) + sizeof(Unit) - 1) / sizeof(Unit);
  }

  Leaf(uint32_t capacity, uint32_t first)
      : NodeHeader{1, 0, static_cast<uint8_t>(first), static_cast<uint8_t>(capacity)} {}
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
  using Unit = NodeUnit<alignof(Slot)>;
  static_assert(sizeof(NodeHeader) % alignof(Slot) == 0);
  // Units in the block of an inner node of capacity cap.
  static size_t units(uint32_t cap) {
    return (sizeof(NodeHeader) + cap * sizeof(Slot)) / sizeof(Unit);
  }

  explicit Inner(uint32_t capacity)
      : NodeHeader{1, 0, 0, static_cast<uint8_t>(capacity | kInnerBit)} {}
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
NodeRef<T> NodeRef<T>::make_inner(uint32_t cap) {
  using Unit = typename Inner<T>::Unit;
  Unit* block = std::allocator<Unit>().allocate(Inner<T>::units(cap));
  return NodeRef(std::construct_at(reinterpret_cast<Inner<T>*>(block), cap));
}

template <class T>
NodeRef<T> NodeRef<T>::make_leaf(uint32_t cap, uint32_t start) {
  using Unit = typename Leaf<T>::Unit;
  Unit* block = std::allocator<Unit>().allocate(Leaf<T>::units(cap));
  return NodeRef(std::construct_at(reinterpret_cast<Leaf<T>*>(block), cap, start));
}

template <class T>
size_t NodeRef<T>::size() const {
  return p_->is_leaf() ? p_->count : inner()->total();
}

template <class T>
void NodeRef<T>::dispose(NodeHeader* p) {
  if (p->is_leaf()) {
    auto* l = static_cast<Leaf<T>*>(p);
    size_t units = Leaf<T>::units(l->cap);
    std::destroy_at(l);
    using Unit = typename Leaf<T>::Unit;
    std::allocator<Unit>().deallocate(reinterpret_cast<Unit*>(l), units);
  } else {
    auto* n = static_cast<Inner<T>*>(p);
    size_t units = Inner<T>::units(n->capacity());
    std::destroy_at(n);  // releases the children: recursion as deep as the tree
    using Unit = typename Inner<T>::Unit;
    std::allocator<Unit>().deallocate(reinterpret_cast<Unit*>(n), units);
  }
}

// An empty inner node with room for cap children.
template <class T>
NodeRef<T> new_inner(uint32_t cap) {
  return NodeRef<T>::make_inner(cap);
}

// A copy of inner node n with room for cap >= n.count() children, sharing them.
template <class T>
NodeRef<T> inner_copy(const NodeRef<T>& n, uint32_t cap) {
  NodeRef<T> r = new_inner<T>(cap);
  const Inner<T>* in = n.inner();
  for (uint32_t j = 0; j < in->count; ++j) r.inner()->push_slot(in->size_at(j), in->child_at(j));
  return r;
}

// An empty leaf with room for cap elements, the first going at buffer index start.
template <class T>
NodeRef<T> new_leaf(uint32_t cap, uint32_t start) {
  return NodeRef<T>::make_leaf(cap, start);
}

// A leaf of capacity cap holding copies of [src, src + n) (n <= cap) from
// buffer index start on. A half-built leaf is owned by its NodeRef, which
// destroys the elements built so far if a copy throws.
template <class T>
NodeRef<T> leaf_of(const T* src, size_t n, uint32_t cap, uint32_t start) {
  NodeRef<T> r = new_leaf<T>(cap, start);
  for (size_t j = 0; j < n; ++j) r.leaf()->push_back(src[j]);
  return r;
}

// A leaf holding exactly copies of [src, src + n), n <= kWidth.
template <class T>
NodeRef<T> leaf_of(const T* src, size_t n) {
  return leaf_of(src, n, static_cast<uint32_t>(n), 0);
}

template <class T>
NodeRef<T> NodeRef<T>::clone() const {
  if (!p_->is_leaf()) return inner_copy(*this, count());
  return leaf_of(leaf()->begin(), count());
}

// Calls f on the elements under r, skipping nodes already visited unless
// revisit, and marks the nodes visited (PVector::visit_new). When f returns
// bool, it tells whether the element holds anything the walker cares about
// (a reference to follow); a node under which no element does is marked
// inert, and later walks skip it even when they revisit, until it changes.
// Returns whether the node is not inert. The height of a tree is
// logarithmic in its size, so the recursion stays shallow.
template <class T, class F>
bool visit_node(const NodeRef<T>& r, F& f, bool revisit) {
  const NodeHeader* h = r.get();
  if (h->visited && (!revisit || h->inert)) return !h->inert;
  bool cares = false;
  if (h->is_leaf()) {
    for (const T& x : *r.leaf()) {
      if constexpr (std::is_same_v<std::invoke_result_t<F&, const T&>, bool>) {
        cares |= f(x);
      } else {
        f(x);
        cares = true;
      }
    }
  } else {
    const Inner<T>* in = r.inner();
    for (uint32_t j = 0; j < in->count; ++j) cares |= visit_node(in->child_at(j), f, revisit);
  }
  h->visited = true;
  h->inert = !cares;
  return cares;
}

// Replaces r by a private copy when another owner shares it.
template <class T>
void make_unique(NodeRef<T>& r) {
  if (r.shared()) r = r.clone();
}

// Capacity growth: the next power of two that holds n elements, at most kWidth.
inline uint32_t grown_cap(uint32_t n) { return std::min(kWidth, std::bit_ceil(n)); }

// Makes inner node r (count < kWidth) private with room for one more child:
// a shared node is copied with exactly that room, a full private one moves
// to a buffer grown geometrically.
template <class T>
void make_inner_room(NodeRef<T>& r) {
  uint32_t n = r.count();
  if (r.shared()) {
    r = inner_copy(r, n + 1);
  } else if (n == r.get()->capacity()) {
    NodeRef<T> out = new_inner<T>(grown_cap(n + 1));
    Inner<T>* in = r.inner();
    for (uint32_t j = 0; j < n; ++j)
      out.inner()->push_slot(in->size_at(j), std::move(in->child_at(j)));
    r = std::move(out);
  }
}

// Replaces leaf r by one holding its first n elements (n < kWidth) with
// room for one more at its back (back) or front (!back). A shared leaf about
// to grow at its front is copied into a leaf of exactly the size needed.
// Otherwise the new leaf has at least min_cap elements and grows
// geometrically (a shared leaf grown at its back is a vector's tail, which
// later pushes may fill in place); its elements go to the end where the next
// push will go, or to the middle when a private leaf had room at its other
// end, which tells that it grows at both ends.
template <class T>
void make_room(NodeRef<T>& r, bool back, uint32_t min_cap, uint32_t n) {
  const Leaf<T>* old = r.leaf();
  const bool shared = r.shared();
  uint32_t cap = n + 1;
  bool both = false;
  if (!shared || back) {
    cap = std::max(grown_cap(n + 1), std::min(min_cap, kWidth));
    both = !shared && (back ? old->room_front() : old->room_back());
  }
  // spare >= 1 slots; with both, they are split between the ends.
  uint32_t spare = cap - n, front_spare = both ? spare / 2 : 0;
  uint32_t first = back ? front_spare : spare - front_spare;
  NodeRef<T> out = new_leaf<T>(cap, first);
  Leaf<T>* dst = out.leaf();
  if constexpr (std::is_nothrow_move_constructible_v<T>) {
    if (!shared) {
      for (T* p = r.leaf()->begin(); p != r.leaf()->begin() + n; ++p) dst->push_back(std::move(*p));
      r = std::move(out);
      return;
    }
  }
  for (const T* p = old->begin(); p != old->begin() + n; ++p) dst->push_back(*p);
  r = std::move(out);
}

}  // namespace qv::pvec_detail

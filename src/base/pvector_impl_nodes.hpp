// Nodes of PVector's tree: leaves hold up to kWidth elements in place in a
// buffer sized to their capacity, inner nodes up to kWidth children with
// cumulative element counts. Nodes are reference counted (not atomically: a
// vector belongs to one thread) through NodeRef, which is the only owner of
// node memory.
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

// The count is not a character type, so that the compiler need not reload
// it after each element store (a character type may alias anything).
struct NodeHeader {
  uint32_t refs = 1;
  uint16_t count = 0;  // elements (leaf) or children (inner)
  uint8_t start = 0;   // leaf: buffer index of the first element
  uint8_t cap = 0;     // leaf: buffer capacity in elements (at least 1); inner: 0
  bool is_leaf() const { return cap != 0; }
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

  // A new, empty inner node.
  static NodeRef make_inner() {
    std::allocator<Inner<T>> alloc;
    Inner<T>* p = alloc.allocate(1);
    std::construct_at(p);
    return NodeRef(p);
  }
  // A new, empty leaf with room for cap elements, the first to go at buffer
  // index start.
  static NodeRef make_leaf(uint32_t cap, uint32_t start);

  explicit operator bool() const { return p_ != nullptr; }
  const NodeHeader* get() const { return p_; }
  bool is_leaf() const { return p_->is_leaf(); }
  bool shared() const { return p_->refs > 1; }
  uint32_t count() const { return p_->count; }
  Leaf<T>* leaf() const { return static_cast<Leaf<T>*>(p_); }
  Inner<T>* inner() const { return static_cast<Inner<T>*>(p_); }
  // Number of elements under this node.
  size_t size() const;
  // A private copy of the node (children and elements are shared or copied);
  // a leaf's copy is sized to its elements.
  NodeRef clone() const;

 private:
  explicit NodeRef(NodeHeader* p) : p_(p) {}
  static void dispose(NodeHeader* p);
  NodeHeader* p_ = nullptr;
};

// A leaf is its header followed by a buffer of cap elements, allocated as
// one block; elements live at buffer indices [start, start + count).
// The unit a leaf's block is allocated in.
template <size_t A>
struct alignas(A) LeafUnit {
  unsigned char bytes[A];
};

template <class T>
struct Leaf : NodeHeader {
  using Unit = LeafUnit<std::max(alignof(NodeHeader), alignof(T))>;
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
    return std::launder(reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(this) + data_offset()));
  }
  const T* data() const {
    return std::launder(
        reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(this) + data_offset()));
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

template <class T>
struct Inner : NodeHeader {
  Inner() = default;
  Inner(const Inner& o) : NodeHeader{1, o.count, 0, 0} {
    for (uint32_t j = 0; j < count; ++j) {
      sizes[j] = o.sizes[j];
      child[j] = o.child[j];
    }
  }
  Inner& operator=(const Inner&) = delete;

  size_t total() const { return count ? sizes[count - 1] : 0; }
  // Precondition: count < kWidth.
  void push_back(NodeRef<T> c) {
    sizes[count] = total() + c.size();
    child[count++] = std::move(c);
  }
  // Precondition: count < kWidth.
  void push_front(NodeRef<T> c) {
    size_t n = c.size();
    for (uint32_t j = count; j > 0; --j) {
      sizes[j] = sizes[j - 1] + n;
      child[j] = std::move(child[j - 1]);
    }
    sizes[0] = n;
    child[0] = std::move(c);
    ++count;
  }

  size_t sizes[kWidth];  // sizes[j]: elements under children 0..j
  NodeRef<T> child[kWidth];
};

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
    std::destroy_at(n);  // releases the children: recursion as deep as the tree
    std::allocator<Inner<T>>().deallocate(n, 1);
  }
}

template <class T>
NodeRef<T> new_inner() {
  return NodeRef<T>::make_inner();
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
  if (!p_->is_leaf()) {
    std::allocator<Inner<T>> alloc;
    Inner<T>* p = alloc.allocate(1);
    std::construct_at(p, *inner());
    return NodeRef(p);
  }
  return leaf_of(leaf()->begin(), count());
}

// Replaces r by a private copy when another owner shares it.
template <class T>
void make_unique(NodeRef<T>& r) {
  if (r.shared()) r = r.clone();
}

// Capacity growth: the next power of two that holds n elements, at most kWidth.
inline uint32_t grown_cap(uint32_t n) { return std::min(kWidth, std::bit_ceil(n)); }

// Replaces leaf r (count < kWidth) by one with room for one more element at
// its back (back) or front (!back). A shared leaf is copied into a leaf of
// exactly the size needed. A private one moves to a leaf of at least
// min_cap elements that grows geometrically; its elements go to the end
// where the next push will go, or to the middle when the leaf had room at its
// other end, which tells that it grows at both ends.
template <class T>
void make_room(NodeRef<T>& r, bool back, uint32_t min_cap) {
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
  NodeRef<T> out = new_leaf<T>(cap, first);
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

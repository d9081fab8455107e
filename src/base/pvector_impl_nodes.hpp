// Nodes of PVector's tree: leaves hold up to kWidth elements in place,
// inner nodes up to kWidth children with cumulative element counts. Nodes are
// reference counted (not atomically: a vector belongs to one thread) through
// NodeRef, which is the only owner of node memory.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace qv::pvec_detail {

inline constexpr uint32_t kBits = 5;
inline constexpr uint32_t kWidth = 1u << kBits;
// Inner nodes off the tree's left and right edges keep at least this many
// children, which bounds the height by a logarithm of the element count.
inline constexpr uint32_t kMinFill = kWidth / 2;

struct NodeHeader {
  uint32_t refs = 1;
  uint32_t count = 0;  // elements (leaf) or children (inner)
  uint32_t start = 0;  // leaf: buffer index of the first element
  bool leaf = false;
};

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

  // A new node of type N (Leaf<T> or Inner<T>) built from args.
  template <class N, class... A>
  static NodeRef make(A&&... args) {
    std::allocator<N> alloc;
    N* p = alloc.allocate(1);
    try {
      std::construct_at(p, std::forward<A>(args)...);
    } catch (...) {
      alloc.deallocate(p, 1);
      throw;
    }
    return NodeRef(p);
  }

  explicit operator bool() const { return p_ != nullptr; }
  const NodeHeader* get() const { return p_; }
  bool is_leaf() const { return p_->leaf; }
  bool shared() const { return p_->refs > 1; }
  uint32_t count() const { return p_->count; }
  Leaf<T>* leaf() const { return static_cast<Leaf<T>*>(p_); }
  Inner<T>* inner() const { return static_cast<Inner<T>*>(p_); }
  // Number of elements under this node.
  size_t size() const;
  // A private copy of the node (children and elements are shared or copied).
  NodeRef clone() const;

 private:
  explicit NodeRef(NodeHeader* p) : p_(p) {}
  static void dispose(NodeHeader* p);
  NodeHeader* p_ = nullptr;
};

template <class T>
struct Leaf : NodeHeader {
  // An empty leaf whose first element will go at buffer index first.
  explicit Leaf(uint32_t first) : NodeHeader{1, 0, first, true} {}
  Leaf(const Leaf& o) : NodeHeader{1, 0, o.start, true} {
    try {
      for (const T& x : o) push_back(x);
    } catch (...) {  // no destructor runs for a half-built leaf
      std::destroy(begin(), end());
      throw;
    }
  }
  Leaf& operator=(const Leaf&) = delete;
  ~Leaf() { std::destroy(begin(), end()); }

  T* data() { return std::launder(reinterpret_cast<T*>(buf_)); }
  const T* data() const { return std::launder(reinterpret_cast<const T*>(buf_)); }
  T* begin() { return data() + start; }
  T* end() { return begin() + count; }
  const T* begin() const { return data() + start; }
  const T* end() const { return begin() + count; }

  // Precondition: start + count < kWidth.
  template <class U>
  void push_back(U&& x) {
    std::construct_at(end(), std::forward<U>(x));
    ++count;
  }
  // Precondition: start > 0.
  void push_front(T&& x) {
    std::construct_at(begin() - 1, std::move(x));
    --start;
    ++count;
  }

 private:
  alignas(T) unsigned char buf_[kWidth * sizeof(T)];
};

template <class T>
struct Inner : NodeHeader {
  Inner() = default;
  Inner(const Inner& o) : NodeHeader{1, o.count, 0, false} {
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
size_t NodeRef<T>::size() const {
  return p_->leaf ? p_->count : inner()->total();
}

template <class T>
NodeRef<T> NodeRef<T>::clone() const {
  return p_->leaf ? make<Leaf<T>>(*leaf()) : make<Inner<T>>(*inner());
}

template <class T>
void NodeRef<T>::dispose(NodeHeader* p) {
  if (p->leaf) {
    auto* l = static_cast<Leaf<T>*>(p);
    std::destroy_at(l);
    std::allocator<Leaf<T>>().deallocate(l, 1);
  } else {
    auto* n = static_cast<Inner<T>*>(p);
    std::destroy_at(n);  // releases the children: recursion as deep as the tree
    std::allocator<Inner<T>>().deallocate(n, 1);
  }
}

// Replaces r by a private copy when another owner shares it.
template <class T>
void make_unique(NodeRef<T>& r) {
  if (r.shared()) r = r.clone();
}

template <class T>
NodeRef<T> new_inner() {
  return NodeRef<T>::template make<Inner<T>>();
}

// An empty leaf that grows to the right (first = 0) or to the left (first = kWidth).
template <class T>
NodeRef<T> new_leaf(uint32_t first) {
  return NodeRef<T>::template make<Leaf<T>>(first);
}

// A leaf holding copies of [src, src + n), n <= kWidth, packed to the
// left or to the right end of its buffer.
template <class T>
NodeRef<T> leaf_of(const T* src, size_t n, bool right_aligned) {
  NodeRef<T> r = new_leaf<T>(right_aligned ? kWidth - static_cast<uint32_t>(n) : 0);
  for (size_t j = 0; j < n; ++j) r.leaf()->push_back(src[j]);
  return r;
}

}  // namespace qv::pvec_detail

// Storage of the hash trie behind PMap and PSet: reference-counted nodes, each
// one block holding a header, an array of child handles and an array of
// entries, with room for a given number of each. A node's block comes from
// the pool recorded in it (base/node_pool.hpp).
//
// Reference counts are plain integers: a trie and its nodes belong to one
// thread at a time.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/node_pool.hpp"

namespace qv::hamt_detail {

template <class Entry>
struct Node;

// Owning handle to a node: copying adds a reference, destruction drops one and
// frees the node with its last reference.
template <class Entry>
class NodeRef {
 public:
  NodeRef() = default;
  explicit NodeRef(Node<Entry>* n) : n_(n) {}  // adopts the reference n holds
  NodeRef(const NodeRef& o) : n_(o.n_) {
    if (n_) ++n_->refs;
  }
  NodeRef(NodeRef&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  NodeRef& operator=(const NodeRef& o) {
    NodeRef(o).swap(*this);
    return *this;
  }
  NodeRef& operator=(NodeRef&& o) noexcept {
    NodeRef(std::move(o)).swap(*this);
    return *this;
  }
  ~NodeRef() {
    if (n_ && --n_->refs == 0) Node<Entry>::destroy(n_);
  }
  void swap(NodeRef& o) noexcept { std::swap(n_, o.n_); }

  Node<Entry>* get() const { return n_; }
  Node<Entry>* operator->() const { return n_; }
  explicit operator bool() const { return n_ != nullptr; }

 private:
  Node<Entry>* n_ = nullptr;
};

// Counts of constructed elements (ndata, nkids) are kept exact at every step,
// so a node whose filling throws half way is still destroyed correctly.
template <class Entry>
struct Node {
  uint32_t refs = 1;
  uint32_t datamap = 0;  // fragments held as entries (bitmap nodes)
  uint32_t nodemap = 0;  // fragments held in children (bitmap nodes)
  uint32_t ndata = 0;
  uint32_t data_cap;
  uint16_t nkids = 0;
  uint8_t kid_cap;
  // Set by Trie::visit_new for the nodes it visited; cleared on every node
  // of a path that a change in place walks.
  mutable bool visited = false;
  NodePool* pool;  // where the block came from

  Node(NodePool* p, uint32_t dcap, uint8_t kcap) : data_cap(dcap), kid_cap(kcap), pool(p) {}

  NodeRef<Entry>* kids();
  const NodeRef<Entry>* kids() const;
  Entry* data();
  const Entry* data() const;

  // A node with room for dcap entries and kcap children, holding none, in a
  // block from pool (see NodePool::acquire).
  static NodeRef<Entry> make(NodePool* pool, uint32_t dcap, uint32_t kcap);
  // Out of line: keeps the release path of NodeRef small where it is inlined.
  [[gnu::noinline]] static void destroy(Node* n);
};

template <class Entry>
struct NodeLayout {
  using N = Node<Entry>;
  using Kid = NodeRef<Entry>;
  static constexpr size_t kAlign = std::max(alignof(N), alignof(Entry));
  static constexpr size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }
  static constexpr size_t kKidsOffset = round_up(sizeof(N), alignof(Kid));
  static constexpr size_t data_offset(size_t kcap) {
    return round_up(kKidsOffset + kcap * sizeof(Kid), alignof(Entry));
  }
  static constexpr size_t bytes(size_t dcap, size_t kcap) {
    return data_offset(kcap) + dcap * sizeof(Entry);
  }
  static unsigned char* base(const N* n) {
    return reinterpret_cast<unsigned char*>(const_cast<N*>(n));
  }
};

template <class Entry>
NodeRef<Entry>* Node<Entry>::kids() {
  using L = NodeLayout<Entry>;
  return reinterpret_cast<NodeRef<Entry>*>(L::base(this) + L::kKidsOffset);
}
template <class Entry>
const NodeRef<Entry>* Node<Entry>::kids() const {
  return const_cast<Node*>(this)->kids();
}
template <class Entry>
Entry* Node<Entry>::data() {
  using L = NodeLayout<Entry>;
  return reinterpret_cast<Entry*>(L::base(this) + L::data_offset(kid_cap));
}
template <class Entry>
const Entry* Node<Entry>::data() const {
  return const_cast<Node*>(this)->data();
}

template <class Entry>
NodeRef<Entry> Node<Entry>::make(NodePool* pool, uint32_t dcap, uint32_t kcap) {
  void* mem = NodePool::acquire<NodeLayout<Entry>::kAlign>(pool, NodeLayout<Entry>::bytes(dcap, kcap));
  return NodeRef<Entry>(std::construct_at(static_cast<Node*>(mem), pool, dcap,
                                          static_cast<uint8_t>(kcap)));
}

template <class Entry>
void Node<Entry>::destroy(Node* n) {
  using L = NodeLayout<Entry>;
  std::destroy_n(n->data(), n->ndata);
  std::destroy_n(n->kids(), n->nkids);
  size_t bytes = L::bytes(n->data_cap, n->kid_cap);
  NodePool* pool = n->pool;
  std::destroy_at(n);
  NodePool::release<L::kAlign>(pool, n, bytes);
}

// Array edits on the constructed prefix [0, count) of a node's array whose
// capacity has room for one more element.

template <class T, class Count>
void insert_at(T* a, Count& count, uint32_t i, T&& x) {
  if (i == count) {
    std::construct_at(a + count, std::move(x));
  } else {
    std::construct_at(a + count, std::move(a[count - 1]));
    std::move_backward(a + i, a + count - 1, a + count);
    a[i] = std::move(x);
  }
  ++count;
}

template <class T, class Count>
void erase_at(T* a, Count& count, uint32_t i) {
  std::move(a + i + 1, a + count, a + i);
  std::destroy_at(a + count - 1);
  --count;
}

inline constexpr uint32_t kNoSlot = UINT32_MAX;

// Fills dst (count constructed so far, 0 on entry) with src[0, n) without the
// element at index drop, and with *put placed at index at of the result. The
// source elements are moved when steal, else copied.
template <class T, class Count>
void splice_into(T* dst, Count& count, T* src, uint32_t n, uint32_t drop, uint32_t at, T* put,
                 bool steal) {
  for (uint32_t i = 0; i < n; ++i) {
    if (i == drop) continue;
    if (count == at) {
      std::construct_at(dst + count, std::move(*put));
      ++count;
    }
    if (steal)
      std::construct_at(dst + count, std::move(src[i]));
    else
      std::construct_at(dst + count, std::as_const(src[i]));
    ++count;
  }
  if (count == at) {
    std::construct_at(dst + count, std::move(*put));
    ++count;
  }
}

}  // namespace qv::hamt_detail

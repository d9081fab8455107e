// Storage of the hash trie behind PMap and PSet: nodes, each one block holding
// a header, an array of child links and an array of entries, with room for a
// given number of each. The trie's Storage chooses the kind of node:
// - SystemNodes, PooledNodes: reference-counted nodes (the reader's and the
//   module's values); a child link counts a reference, and a node's block
//   comes from the pool recorded in it (base/node_pool.hpp).
// - TracedNodes: nodes of a NodeSpace (base/node_space.hpp), which the heap's
//   collector marks and sweeps; a child link is a plain pointer.
//
// Reference counts are plain integers: a trie and its nodes belong to one
// thread at a time.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/node_pool.hpp"
#include "base/node_space.hpp"

namespace qv::hamt_detail {

// Owning link to a counted node: copying adds a reference, destruction drops
// one and frees the node with its last reference.
template <class N>
class CountedRef {
 public:
  CountedRef() = default;
  explicit CountedRef(N* n) : n_(n) {}  // adopts the reference n holds
  CountedRef(const CountedRef& o) : n_(o.n_) {
    if (n_) ++n_->refs;
  }
  CountedRef(CountedRef&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  CountedRef& operator=(const CountedRef& o) {
    CountedRef(o).swap(*this);
    return *this;
  }
  CountedRef& operator=(CountedRef&& o) noexcept {
    CountedRef(std::move(o)).swap(*this);
    return *this;
  }
  ~CountedRef() {
    if (n_ && --n_->refs == 0) N::destroy(n_);
  }
  void swap(CountedRef& o) noexcept { std::swap(n_, o.n_); }

  N* get() const { return n_; }
  N* operator->() const { return n_; }
  explicit operator bool() const { return n_ != nullptr; }

 private:
  N* n_ = nullptr;
};

// Link to a traced node: a plain pointer (the collector keeps the node).
template <class N>
class PlainRef {
 public:
  PlainRef() = default;
  explicit PlainRef(N* n) : n_(n) {}
  N* get() const { return n_; }
  N* operator->() const { return n_; }
  explicit operator bool() const { return n_ != nullptr; }

 private:
  N* n_ = nullptr;
};

// The fields of a node of each kind: the bitmaps and counts the trie uses,
// and what the kind keeps.
template <class Storage>
struct NodeKind {
  static constexpr bool kTraced = false;
  struct Fields {
    uint32_t refs = 1;
    uint32_t datamap = 0;  // fragments held as entries (bitmap nodes)
    uint32_t nodemap = 0;  // fragments held in children (bitmap nodes)
    uint32_t ndata = 0;
    uint32_t data_cap = 0;
    uint16_t nkids = 0;
    uint8_t kid_cap = 0;
    NodePool* pool = nullptr;  // where the block came from
  };
  template <class N>
  using Ref = CountedRef<N>;
};

template <>
struct NodeKind<TracedNodes> {
  static constexpr bool kTraced = true;
  // The space's header (with the capacities and child count), then the
  // trie's bitmaps and entry count.
  struct Fields : NodeSpace::Header {
    uint32_t datamap = 0;
    uint32_t nodemap = 0;
    uint32_t ndata = 0;
    // Fragments (bits of nodemap) whose child a minor marking must follow
    // when it reaches this node unmarked: every child that may be unmarked
    // (made since the last collection, or changed in place since) has its
    // bit here. Other bits may be set too; they cost only a look. The
    // marking clears it through const access, as it writes the header's
    // mark: a record of the collector's, not a reference.
    mutable uint32_t youngmap = 0;
  };
  template <class N>
  using Ref = PlainRef<N>;
};

// Counts of constructed elements (ndata, nkids) are kept exact at every step,
// so a counted node whose filling throws half way is still destroyed
// correctly.
template <class Entry, class Storage>
struct Node : NodeKind<Storage>::Fields {
  using Ref = typename NodeKind<Storage>::template Ref<Node>;

  Node(uint32_t dcap, uint8_t kcap) {
    this->data_cap = dcap;
    this->kid_cap = kcap;
  }

  Ref* kids();
  const Ref* kids() const;
  Entry* data();
  const Entry* data() const;

  // Out of line: keeps the release path of CountedRef small where it is
  // inlined. Counted nodes only.
  [[gnu::noinline]] static void destroy(Node* n);
};

template <class Entry, class Storage>
struct NodeLayout {
  using N = Node<Entry, Storage>;
  using Kid = typename N::Ref;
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

template <class Entry, class Storage>
auto Node<Entry, Storage>::kids() -> Ref* {
  using L = NodeLayout<Entry, Storage>;
  return reinterpret_cast<Ref*>(L::base(this) + L::kKidsOffset);
}
template <class Entry, class Storage>
auto Node<Entry, Storage>::kids() const -> const Ref* {
  return const_cast<Node*>(this)->kids();
}
template <class Entry, class Storage>
Entry* Node<Entry, Storage>::data() {
  using L = NodeLayout<Entry, Storage>;
  return reinterpret_cast<Entry*>(L::base(this) + L::data_offset(this->kid_cap));
}
template <class Entry, class Storage>
const Entry* Node<Entry, Storage>::data() const {
  return const_cast<Node*>(this)->data();
}

template <class Entry, class Storage>
void Node<Entry, Storage>::destroy(Node* n) {
  using L = NodeLayout<Entry, Storage>;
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

// splice_into for elements copied as bytes (those of traced nodes: a
// trivial copy constructor and destructor) into a node's unconstructed
// array: the runs of src before and after the dropped and the placed
// element are copied whole.
template <class T, class Count>
void splice_runs(T* dst, Count& count, const T* src, uint32_t n, uint32_t drop, uint32_t at,
                 const T* put) {
  static_assert(std::is_trivially_copy_constructible_v<T> && std::is_trivially_destructible_v<T>);
  uint32_t out = 0;
  auto copy = [&](const T* from, uint32_t k) {
    std::memcpy(static_cast<void*>(dst + out), from, k * sizeof(T));
    out += k;
  };
  // Copies the elements [a, b) of src without drop to the end of dst.
  auto kept = [&](uint32_t a, uint32_t b) {
    if (drop != kNoSlot && drop < b) {
      uint32_t cut = std::max(a, drop);
      copy(src + a, cut - a);
      a = cut + 1, b = b + 1;
    }
    if (b > a) copy(src + a, b - a);
  };
  uint32_t left = n - (drop != kNoSlot);
  if (at == kNoSlot) {
    kept(0, left);
  } else {
    kept(0, at);
    copy(put, 1);
    kept(at, left);
  }
  count = static_cast<Count>(out);
}

}  // namespace qv::hamt_detail

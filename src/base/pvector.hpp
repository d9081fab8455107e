// PVector<T>: a persistent (immutable, structurally shared) vector.
// Copies are O(1); every "modifying" operation returns a new vector and leaves
// the receiver unchanged. The *_inplace forms replace the receiver's own value
// (other copies never see the change) and may reuse nodes that no other copy
// shares, which makes building a vector element by element cheap.
//
// Layout: a vector of up to kWidth (32) elements is one leaf, whose buffer
// is sized to its elements: exactly for built or copied leaves, growing
// geometrically (1, 2, 4, ... 32) under in-place pushes at either end. A
// larger vector is a head leaf (the first elements), a B-tree rope of leaves
// (pvector_impl_tree.hpp) and a tail leaf (the last elements); head and tree
// sit in a shared body record (pvector_impl_body.hpp), so the vector itself
// is two pointers and a count and the empty vector allocates nothing. Pushes
// at either end fill the head or tail and hand a full leaf to the tree, so
// they cost O(1) amortised plus O(log n) once per leaf. Indexed get and set,
// take, drop, split and concat are O(log n).
//
// The tail leaf may be shared with vectors that pushed to it: a vector keeps
// its own count of tail elements, and a push at the back fills the leaf in
// place whenever the leaf ends where the vector ends (nobody pushed to it
// since), whether or not it is shared. The elements past a vector's count
// belong to longer vectors and are never read through it. Only vectors'
// tails are filled that way: a leaf handed to a head or a tree is full or a
// copy.
//
// A vector and its copies belong to one thread: node reference counts are
// not atomic. Iterators stay valid while the vector they came from is alive
// and unchanged (an *_inplace call or a move changes it); element references
// while some vector still holds the element, except that an in-place push
// may move the head or tail elements of the vector it changes into a larger
// buffer (never those of other copies).
#pragma once
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/pvector_impl_body.hpp"
#include "base/step_budget.hpp"

namespace qv {

template <class T>
class PVector {
  using Node = pvec_detail::NodeRef<T>;
  using Tree = pvec_detail::Tree<T>;
  using Body = pvec_detail::Body<T>;
  using BodyRef = pvec_detail::BodyRef<T>;
  static constexpr uint32_t kWidth = pvec_detail::kWidth;

 public:
  using value_type = T;

  // Forward iterator: walks one leaf's elements directly and finds the next
  // leaf from the root only when a leaf runs out.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return *cur_; }
    pointer operator->() const { return cur_; }
    const_iterator& operator++() {
      ++i_;
      if (++cur_ == end_) locate();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    friend class PVector;
    const_iterator(const PVector* v, size_t i) : v_(v), i_(i) { locate(); }
    const_iterator(const T* elements, size_t n, size_t i)
        : i_(i), cur_(i < n ? elements + i : nullptr), end_(i < n ? elements + n : nullptr) {}
    // Sets cur_ and end_ for i_; a vector of one leaf is done here. An
    // iterator over a plain array (v_ null) is at its end.
    void locate() {
      if (!v_) {
        cur_ = end_ = nullptr;
        return;
      }
      if (v_->body_) return v_->chunk(i_, cur_, end_);
      if (i_ < v_->tail_n_) {
        cur_ = v_->tail_.leaf()->begin() + i_;
        end_ = v_->tail_.leaf()->begin() + v_->tail_n_;
      } else {
        cur_ = end_ = nullptr;
      }
    }
    const PVector* v_ = nullptr;
    size_t i_ = 0;
    const T* cur_ = nullptr;  // element i_
    const T* end_ = nullptr;  // end of the run of elements contiguous with cur_
  };

  PVector() = default;
  PVector(std::initializer_list<T> xs) : PVector(from_range(xs.begin(), xs.end())) {}
  PVector(const PVector&) = default;
  PVector(PVector&& o) noexcept { swap(o); }
  PVector& operator=(const PVector& o) {
    PVector t(o);
    swap(t);
    return *this;
  }
  PVector& operator=(PVector&& o) noexcept {
    PVector t(std::move(o));
    swap(t);
    return *this;
  }
  void swap(PVector& o) noexcept {
    std::swap(tail_, o.tail_);
    std::swap(body_, o.body_);
    std::swap(tail_n_, o.tail_n_);
  }

  // Builds the tree bottom-up from full leaves in O(n); the last leaf
  // becomes the tail. Leaves are sized to the elements they get. A build of
  // millions of elements takes a while: with a budget it pays a step for
  // every element, a leaf at a time, and stopped, it ends part-way (what it
  // answers then is some of the elements, not to be used).
  template <class It>
  static PVector from_range(It first, It last, StepBudget* budget = nullptr);

  // A vector of one leaf holding copies of [p, p + n), with room for
  // `front` elements before them and `back` after (n + front + back <=
  // kWidth, n > 0).
  static PVector from_elements(const T* p, size_t n, uint32_t front, uint32_t back) {
    return of_leaf(pvec_detail::leaf_of(p, n, static_cast<uint32_t>(n) + front + back, front));
  }
  // An iterator at element i of the plain array [elements, elements + n),
  // for vectors that keep a few elements outside any node.
  static const_iterator iterate(const T* elements, size_t n, size_t i) {
    return const_iterator(elements, n, i);
  }

  size_t size() const { return body_->head_n + body_->tree.size + tail_n(); }
  bool empty() const { return !tail_ && !body_; }

  // Precondition: i < size().
  const T& operator[](size_t i) const {
    const Body* b = body_.get();  // an empty one without a body of its own
    size_t j = i - b->head_n;      // wraps around for head elements
    if (j < b->tree.size) [[likely]]
      return pvec_detail::element(b->tree, j);
    if (i < b->head_n) return b->head.leaf()->begin()[i];
    return tail_.leaf()->begin()[j - b->tree.size];
  }
  // nullptr when i is out of range.
  const T* get(size_t i) const { return i < size() ? &(*this)[i] : nullptr; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size() - 1]; }

  PVector push_back(T x) const {
    PVector r = *this;
    r.push_back_inplace(std::move(x));
    return r;
  }
  PVector push_front(T x) const {
    PVector r = *this;
    r.push_front_inplace(std::move(x));
    return r;
  }
  // Precondition: i < size().
  PVector set(size_t i, T x) const {
    PVector r = *this;
    r.set_inplace(i, std::move(x));
    return r;
  }
  // Precondition: !empty().
  PVector pop_back() const { return take(size() - 1); }
  // The first min(n, size()) elements.
  PVector take(size_t n) const;
  // All but the first min(n, size()) elements.
  PVector drop(size_t n) const;
  // (take(i), drop(i)).
  std::pair<PVector, PVector> split(size_t i) const { return {take(i), drop(i)}; }
  PVector concat(const PVector& o) const;

  void push_back_inplace(T x) {
    if (!tail_ || tail_n_ != tail_.count() || !tail_.leaf()->room_back()) [[unlikely]]
      make_tail_room();
    else
      tail_.changed();
    tail_.leaf()->push_back(std::move(x));
    ++tail_n_;
  }
  void push_front_inplace(T x);
  // Precondition: i < size().
  void set_inplace(size_t i, T x) { mutable_at(i) = std::move(x); }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // Calls f(element) for the elements of every node that no earlier call
  // visited since it last changed (of every node when revisit), and marks
  // those nodes visited. Nodes are shared between vectors, so a walk stops
  // at what the walk of another vector already saw. An f returning bool
  // tells whether it cares about the element; nodes holding none it cares
  // about are skipped by later walks, also when they revisit, until they
  // change (see pvec_detail::visit_node).
  template <class F>
  void visit_new(F&& f, bool revisit) const {
    if (tail_) pvec_detail::visit_node(tail_, f, revisit);
    if (!body_) return;
    if (body_->head) pvec_detail::visit_node(body_->head, f, revisit);
    if (body_->tree.root) pvec_detail::visit_node(body_->tree.root, f, revisit);
  }

  // Checks the internal structure (for tests).
  bool structure_ok() const;

 private:
  size_t tail_n() const { return tail_n_; }
  // The tail leaf, or when it holds elements past this vector's (pushed by
  // longer vectors), a copy of this vector's tail elements.
  Node own_tail() const {
    if (tail_n_ == tail_.count()) return tail_;
    return pvec_detail::leaf_of(tail_.leaf()->begin(), tail_n_);
  }
  // Capacity of a new head or tail leaf of a vector with a body: about a
  // 32nd of the vector's size, so that a leaf's unused room stays small
  // beside the vector while large vectors get full-width leaves at once.
  uint32_t fresh_cap() const {
    size_t s = size() / kWidth;
    return s >= kWidth ? kWidth : pvec_detail::grown_cap(s > 0 ? static_cast<uint32_t>(s) : 1);
  }
  void make_tail_room();
  T& mutable_at(size_t i);
  // Sets [cur, end) to the contiguous run of elements starting at index i
  // (both null when i == size()).
  void chunk(size_t i, const T*& cur, const T*& end) const;
  static PVector of_leaf(Node leaf);
  static PVector from_parts(Node head, Tree tree, Node tail);

  // Members are destroyed in reverse order: the tail, usually the node
  // allocated last, goes first, which measurably helps malloc reuse the
  // tree's memory instead of handing it back to the system.
  BodyRef body_;  // head and tree; none for vectors of up to kWidth elements
  Node tail_;     // all elements without a body, the last ones with one; null if none
  uint32_t tail_n_ = 0;  // this vector's elements in tail_: its first ones
};

template <class T>
template <class It>
PVector<T> PVector<T>::from_range(It first, It last, StepBudget* budget) {
  // With the length known up front, the last leaf gets exactly its elements;
  // otherwise it is copied into a leaf of its size at the end.
  size_t left = kWidth;
  constexpr bool kSized = std::is_base_of_v<std::forward_iterator_tag,
                                            typename std::iterator_traits<It>::iterator_category>;
  if constexpr (kSized) left = static_cast<size_t>(std::distance(first, last));
  std::vector<Node> leaves;
  Node leaf;
  size_t size = 0;
  for (; first != last; ++first, ++size) {
    if (!leaf || leaf.count() == kWidth) {
      if (!pay(budget, kWidth)) break;
      if (leaf) leaves.push_back(std::move(leaf));
      uint32_t cap = kSized && left < kWidth ? static_cast<uint32_t>(left) : kWidth;
      leaf = pvec_detail::new_leaf<T>(cap, 0);
    }
    leaf.leaf()->push_back(*first);
    if constexpr (kSized) --left;
  }
  if (leaf && leaf.leaf()->cap != leaf.count()) leaf = leaf.clone();
  PVector v;
  v.tail_n_ = leaf ? leaf.count() : 0;
  v.tail_ = std::move(leaf);
  if (!leaves.empty()) {
    v.body_.unique().tree = pvec_detail::build_tree<T>(std::move(leaves), size - v.tail_n());
  }
  return v;
}

// Gives the vector a tail that ends where the vector ends, with room at its
// back.
template <class T>
void PVector<T>::make_tail_room() {
  if (!tail_) {
    tail_ = pvec_detail::new_leaf<T>(body_ ? fresh_cap() : 1, 0);
  } else if (tail_n_ == kWidth) {  // the leaf is full: no other vector pushed to it
    Tree& tree = body_.unique().tree;  // before the tail leaves tail_
    pvec_detail::push_leaf_back(tree, std::move(tail_));
    tail_ = pvec_detail::new_leaf<T>(fresh_cap(), 0);
    tail_n_ = 0;
  } else {
    pvec_detail::make_room(tail_, true, body_ ? fresh_cap() : 1, tail_n_);
  }
}

template <class T>
void PVector<T>::push_front_inplace(T x) {
  if (!body_ && tail_n() < kWidth) {  // the vector stays one leaf
    if (!tail_) tail_ = pvec_detail::new_leaf<T>(1, 1);
    else if (tail_.shared() || !tail_.leaf()->room_front()) pvec_detail::make_room(tail_, false, 1, tail_n_);
    tail_.leaf()->push_front(std::move(x));
    ++tail_n_;
    return;
  }
  uint32_t cap = fresh_cap();
  Body& b = body_.unique();
  if (!b.head) {
    b.head = pvec_detail::new_leaf<T>(cap, cap);
  } else if (b.head_n == kWidth) {
    pvec_detail::push_leaf_front(b.tree, std::move(b.head));
    b.head_n = 0;
    b.head = pvec_detail::new_leaf<T>(cap, cap);
  } else if (b.head.shared() || !b.head.leaf()->room_front()) {
    pvec_detail::make_room(b.head, false, cap, b.head.count());
  }
  b.head.leaf()->push_front(std::move(x));
  ++b.head_n;
}

template <class T>
T& PVector<T>::mutable_at(size_t i) {
  size_t hn = body_->head_n, tree_n = body_->tree.size;
  if (i < hn) {
    Body& b = body_.unique();
    pvec_detail::make_unique(b.head);
    return b.head.leaf()->begin()[i];
  }
  if (i - hn < tree_n) return pvec_detail::mutable_at(body_.unique().tree, i - hn);
  i -= hn + tree_n;
  if (tail_.shared()) tail_ = pvec_detail::leaf_of(tail_.leaf()->begin(), tail_n_);
  return tail_.leaf()->begin()[i];
}

template <class T>
void PVector<T>::chunk(size_t i, const T*& cur, const T*& end) const {
  size_t hn = body_->head_n, tree_n = body_->tree.size;
  if (i < hn) {
    const T* b = body_->head.leaf()->begin();
    cur = b + i;
    end = b + hn;
  } else if (i - hn < tree_n) {
    auto pos = pvec_detail::find_leaf(body_->tree, i - hn);
    cur = pos.leaf->begin() + pos.offset;
    end = pos.leaf->end();
  } else if (i - hn - tree_n < tail_n()) {
    cur = tail_.leaf()->begin() + (i - hn - tree_n);
    end = tail_.leaf()->begin() + tail_n_;
  } else {
    cur = end = nullptr;
  }
}

template <class T>
bool PVector<T>::structure_ok() const {
  bool tail_ok = tail_ ? pvec_detail::leaf_ok(tail_) && tail_n_ > 0 && tail_n_ <= tail_.count()
                       : tail_n_ == 0;
  if (!body_) return tail_ok;
  const Body& b = *body_;
  bool head_ok =
      b.head ? pvec_detail::leaf_ok(b.head) && b.head_n == b.head.count() : b.head_n == 0;
  return head_ok && tail_ok && pvec_detail::check_tree(b.tree) && size() > kWidth;
}

template <class T>
PVector<T> PVector<T>::of_leaf(Node leaf) {
  PVector v;
  v.tail_n_ = leaf.count();
  v.tail_ = std::move(leaf);
  return v;
}

// A vector of up to kWidth elements becomes one leaf of its size (a head
// leaf is copied: as a tail, it could be filled in place).
template <class T>
PVector<T> PVector<T>::from_parts(Node head, Tree tree, Node tail) {
  size_t head_n = head ? head.count() : 0;
  size_t total = head_n + tree.size + (tail ? tail.count() : 0);
  if (total > kWidth) {
    PVector v;
    v.tail_n_ = tail ? tail.count() : 0;
    v.tail_ = std::move(tail);
    Body& b = v.body_.unique();
    b.head_n = static_cast<uint32_t>(head_n);
    b.head = std::move(head);
    b.tree = std::move(tree);
    return v;
  }
  if (!tree.root && !head) return of_leaf(std::move(tail));
  Node leaf = pvec_detail::new_leaf<T>(static_cast<uint32_t>(total), 0);
  pvec_detail::Leaf<T>* dst = leaf.leaf();
  if (head)
    for (const T& x : *head.leaf()) dst->push_back(x);
  for (size_t i = 0; i < tree.size;) {
    auto pos = pvec_detail::find_leaf(tree, i);
    for (const T* p = pos.leaf->begin() + pos.offset; p != pos.leaf->end(); ++p, ++i)
      dst->push_back(*p);
  }
  if (tail)
    for (const T& x : *tail.leaf()) dst->push_back(x);
  return of_leaf(std::move(leaf));
}

template <class T>
PVector<T> PVector<T>::take(size_t n) const {
  using pvec_detail::leaf_of;
  if (n >= size()) return *this;
  if (n == 0) return PVector();
  if (!body_) return of_leaf(leaf_of(tail_.leaf()->begin(), n));
  const Body& b = *body_;
  if (n <= b.head_n) return of_leaf(leaf_of(b.head.leaf()->begin(), n));
  size_t j = n - b.head_n;  // elements kept from the tree and the tail
  if (j > b.tree.size) {
    Node tail = leaf_of(tail_.leaf()->begin(), j - b.tree.size);
    if (n <= kWidth) return from_parts(b.head, b.tree, std::move(tail));
    PVector v = *this;  // head and tree stay: the body is shared
    v.tail_n_ = tail.count();
    v.tail_ = std::move(tail);
    return v;
  }
  // The leaf holding the last kept element is cut; its kept part becomes the tail.
  auto pos = pvec_detail::find_leaf(b.tree, j - 1);
  size_t leaf_start = j - 1 - pos.offset;
  return from_parts(b.head, pvec_detail::slice_before(b.tree, leaf_start),
                    leaf_of(pos.leaf->begin(), pos.offset + 1));
}

template <class T>
PVector<T> PVector<T>::drop(size_t n) const {
  using pvec_detail::leaf_of;
  size_t sz = size();
  if (n >= sz) return PVector();
  if (n == 0) return *this;
  if (!body_) return of_leaf(leaf_of(tail_.leaf()->begin() + n, sz - n));
  const Body& b = *body_;
  if (n < b.head_n)
    return from_parts(leaf_of(b.head.leaf()->begin() + n, b.head_n - n), b.tree, own_tail());
  size_t j = n - b.head_n;  // elements dropped from the tree and the tail
  if (j >= b.tree.size) return of_leaf(leaf_of(tail_.leaf()->begin() + (j - b.tree.size), sz - n));
  // The leaf holding the first kept element is cut; its kept part becomes the head.
  auto pos = pvec_detail::find_leaf(b.tree, j);
  size_t leaf_end = j - pos.offset + pos.leaf->count;
  return from_parts(leaf_of(pos.leaf->begin() + pos.offset, pos.leaf->count - pos.offset),
                    pvec_detail::slice_from(b.tree, leaf_end), own_tail());
}

template <class T>
PVector<T> PVector<T>::concat(const PVector& o) const {
  size_t n = size(), m = o.size();
  if (m == 0) return *this;
  if (n == 0) return o;
  if (n + m <= kWidth) {  // one leaf of exactly the elements of both
    Node leaf = pvec_detail::leaf_of(tail_.leaf()->begin(), n, static_cast<uint32_t>(n + m), 0);
    for (const T* p = o.tail_.leaf()->begin(); p != o.tail_.leaf()->begin() + m; ++p)
      leaf.leaf()->push_back(*p);
    return of_leaf(std::move(leaf));
  }
  if (m <= kWidth) {
    PVector r = *this;
    for (const T& x : o) r.push_back_inplace(x);
    return r;
  }
  if (n <= kWidth) {
    PVector r = o;
    for (size_t i = n; i > 0; --i) r.push_front_inplace((*this)[i - 1]);
    return r;
  }
  // Our tail and o's head lie between the two trees: they join the trees as
  // leaves (the tail copied unless full, as a tree's leaves never grow), and
  // the seam is repacked.
  Tree left = body_->tree;
  if (tail_) pvec_detail::push_leaf_back(left, tail_n_ == kWidth ? tail_ : pvec_detail::leaf_of(tail_.leaf()->begin(), tail_n_));
  Tree right = o.body_->tree;
  if (o.body_->head) pvec_detail::push_leaf_front(right, o.body_->head);
  return from_parts(body_->head, pvec_detail::concat(left, right), o.own_tail());
}

}  // namespace qv

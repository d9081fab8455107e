// PVector<T>: a persistent (immutable, structurally shared) vector.
// Copies are O(1); every "modifying" operation returns a new vector and leaves
// the receiver unchanged. The *_inplace forms replace the receiver's own value
// (other copies never see the change) and may reuse nodes that no other copy
// shares, which makes building a vector element by element cheap.
//
// Layout: a head leaf (the first elements, filled from its right end), a
// B-tree rope of leaves (pvector_impl_tree.hpp) and a tail leaf (the last
// elements). Pushes at either end fill the head or tail and hand a full leaf
// to the tree, so they cost O(1) amortised plus O(log n) once per leaf.
// Indexed get and set, take, drop, split and concat are O(log n).
//
// A vector and its copies belong to one thread: node reference counts are
// not atomic. Iterators stay valid while the vector they came from is alive
// and unchanged (an *_inplace call or a move changes it); element references
// while some vector still holds the element.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include "base/pvector_impl_join.hpp"

namespace qv {

template <class T>
class PVector {
  using Node = pvec_detail::NodeRef<T>;
  using Tree = pvec_detail::Tree<T>;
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
      if (++cur_ == end_) v_->chunk(i_, cur_, end_);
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
    const_iterator(const PVector* v, size_t i) : v_(v), i_(i) { v->chunk(i, cur_, end_); }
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
    std::swap(head_, o.head_);
    tree_.swap(o.tree_);
    std::swap(tail_, o.tail_);
    std::swap(head_n_, o.head_n_);
    std::swap(size_, o.size_);
  }

  // Builds the tree bottom-up from full leaves in O(n); the last leaf
  // becomes the tail.
  template <class It>
  static PVector from_range(It first, It last) {
    PVector v;
    std::vector<Node> leaves;
    for (; first != last; ++first) {
      if (!v.tail_) {
        v.tail_ = pvec_detail::new_leaf<T>(0);
      } else if (v.tail_.count() == kWidth) {
        leaves.push_back(std::move(v.tail_));
        v.tail_ = pvec_detail::new_leaf<T>(0);
      }
      v.tail_.leaf()->push_back(*first);
      ++v.size_;
    }
    v.tree_ = pvec_detail::build_tree<T>(std::move(leaves), v.size_ - tail_n(v));
    return v;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Precondition: i < size().
  const T& operator[](size_t i) const {
    size_t j = i - head_n_;  // wraps around for head elements
    if (j < tree_.size) [[likely]]
      return pvec_detail::element(tree_, j);
    if (i < head_n_) return head_.leaf()->begin()[i];
    return tail_.leaf()->begin()[j - tree_.size];
  }
  // nullptr when i is out of range.
  const T* get(size_t i) const { return i < size_ ? &(*this)[i] : nullptr; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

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
    if (!tail_) {
      tail_ = pvec_detail::new_leaf<T>(0);
    } else if (tail_.count() == kWidth) {
      pvec_detail::push_leaf_back(tree_, std::move(tail_));
      tail_ = pvec_detail::new_leaf<T>(0);
    } else {
      pvec_detail::make_unique(tail_);
    }
    tail_.leaf()->push_back(std::move(x));
    ++size_;
  }
  void push_front_inplace(T x) {
    if (!head_) {
      head_ = pvec_detail::new_leaf<T>(kWidth);
    } else if (head_n_ == kWidth) {
      pvec_detail::push_leaf_front(tree_, std::move(head_));
      head_ = pvec_detail::new_leaf<T>(kWidth);
      head_n_ = 0;
    } else {
      pvec_detail::make_unique(head_);
    }
    head_.leaf()->push_front(std::move(x));
    ++head_n_;
    ++size_;
  }
  // Precondition: i < size().
  void set_inplace(size_t i, T x) { mutable_at(i) = std::move(x); }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  // Checks the internal structure (for tests).
  bool structure_ok() const;

 private:
  static size_t tail_n(const PVector& v) { return v.tail_ ? v.tail_.count() : 0; }
  size_t tail_start() const { return head_n_ + tree_.size; }
  T& mutable_at(size_t i);
  // Sets [cur, end) to the contiguous run of elements starting at index i
  // (both null when i == size()).
  void chunk(size_t i, const T*& cur, const T*& end) const;
  static PVector from_parts(Node head, Tree tree, Node tail);

  Node head_;  // first head_n_ elements, at the right end of the leaf; null if none
  Tree tree_;
  Node tail_;  // last elements, at the left end of the leaf; null if none
  size_t head_n_ = 0;
  size_t size_ = 0;
};

template <class T>
T& PVector<T>::mutable_at(size_t i) {
  if (i < head_n_) {
    pvec_detail::make_unique(head_);
    return head_.leaf()->begin()[i];
  }
  i -= head_n_;
  if (i < tree_.size) return pvec_detail::mutable_at(tree_, i);
  pvec_detail::make_unique(tail_);
  return tail_.leaf()->begin()[i - tree_.size];
}

template <class T>
void PVector<T>::chunk(size_t i, const T*& cur, const T*& end) const {
  if (i < head_n_) {
    const T* b = head_.leaf()->begin();
    cur = b + i;
    end = b + head_n_;
  } else if (i < tail_start()) {
    auto pos = pvec_detail::find_leaf(tree_, i - head_n_);
    cur = pos.leaf->begin() + pos.offset;
    end = pos.leaf->end();
  } else if (i < size_) {
    cur = tail_.leaf()->begin() + (i - tail_start());
    end = tail_.leaf()->end();
  } else {
    cur = end = nullptr;
  }
}

template <class T>
bool PVector<T>::structure_ok() const {
  bool head_ok = head_ ? head_.is_leaf() && head_n_ == head_.count() && head_n_ > 0 &&
                             head_.leaf()->start + head_n_ == kWidth
                       : head_n_ == 0;
  bool tail_ok = !tail_ || (tail_.is_leaf() && tail_.count() > 0 && tail_.leaf()->start == 0);
  return head_ok && tail_ok && pvec_detail::check_tree(tree_) &&
         size_ == head_n_ + tree_.size + tail_n(*this);
}

template <class T>
PVector<T> PVector<T>::from_parts(Node head, Tree tree, Node tail) {
  PVector v;
  v.head_n_ = head ? head.count() : 0;
  v.size_ = v.head_n_ + tree.size + (tail ? tail.count() : 0);
  v.head_ = std::move(head);
  v.tree_ = std::move(tree);
  v.tail_ = std::move(tail);
  return v;
}

template <class T>
PVector<T> PVector<T>::take(size_t n) const {
  using pvec_detail::leaf_of;
  if (n >= size_) return *this;
  if (n == 0) return PVector();
  if (n <= head_n_) return from_parts(leaf_of(head_.leaf()->begin(), n, true), Tree(), Node());
  size_t j = n - head_n_;  // elements kept from the tree and the tail
  if (j > tree_.size)
    return from_parts(head_, tree_, leaf_of(tail_.leaf()->begin(), j - tree_.size, false));
  // The leaf holding the last kept element is cut; its kept part becomes the tail.
  auto pos = pvec_detail::find_leaf(tree_, j - 1);
  size_t leaf_start = j - 1 - pos.offset;
  return from_parts(head_, pvec_detail::slice_before(tree_, leaf_start),
                    leaf_of(pos.leaf->begin(), pos.offset + 1, false));
}

template <class T>
PVector<T> PVector<T>::drop(size_t n) const {
  using pvec_detail::leaf_of;
  if (n >= size_) return PVector();
  if (n == 0) return *this;
  if (n < head_n_)
    return from_parts(leaf_of(head_.leaf()->begin() + n, head_n_ - n, true), tree_, tail_);
  size_t j = n - head_n_;  // elements dropped from the tree and the tail
  if (j >= tree_.size) {
    size_t k = j - tree_.size;
    return from_parts(Node(), Tree(), leaf_of(tail_.leaf()->begin() + k, tail_.count() - k, false));
  }
  // The leaf holding the first kept element is cut; its kept part becomes the head.
  auto pos = pvec_detail::find_leaf(tree_, j);
  size_t leaf_end = j - pos.offset + pos.leaf->count;
  return from_parts(leaf_of(pos.leaf->begin() + pos.offset, pos.leaf->count - pos.offset, true),
                    pvec_detail::slice_from(tree_, leaf_end), tail_);
}

template <class T>
PVector<T> PVector<T>::concat(const PVector& o) const {
  if (o.size_ <= kWidth) {
    PVector r = *this;
    for (const T& x : o) r.push_back_inplace(x);
    return r;
  }
  if (size_ <= kWidth) {
    PVector r = o;
    for (size_t i = size_; i > 0; --i) r.push_front_inplace((*this)[i - 1]);
    return r;
  }
  // Our tail and o's head lie between the two trees: they join the trees as
  // leaves, and the seam is repacked.
  Tree left = tree_;
  if (tail_) pvec_detail::push_leaf_back(left, tail_);
  Tree right = o.tree_;
  if (o.head_) pvec_detail::push_leaf_front(right, o.head_);
  return from_parts(head_, pvec_detail::concat(left, right), o.tail_);
}

}  // namespace qv

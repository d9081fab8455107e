// SmallPVector<T>: a persistent vector that keeps up to two
// elements in itself. Pairs, rows of two and single-element vectors are
// very common, and as a PVector each is a leaf node besides the vector: one
// allocation to make it and one more memory read, which usually misses the
// cache, to reach its elements. Here they sit in the vector object (room
// for two elements, a count and a spare byte), and only longer vectors are
// a PVector (in the same room).
//
// The interface is PVector's, with one difference: the elements of a small
// vector live in the vector object, so iterators and element references
// into it stay valid only while that object is alive and unchanged (copies
// have their own elements; in-place changes and moves change it).
//
// A vector of up to two elements is always small, so that equal sizes mean
// equal layouts. T is trivially copyable, so small elements need no
// destruction.
//
// The byte after the count is the holder's (spare()): copies, moves and the
// vectors made from this one by its operations carry it along, and the
// vector never reads it. The heap's sequences keep their kind there, which
// makes a sequence of two values 40 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/pvector.hpp"

namespace qv {

template <class T>
class SmallPVector {
  static constexpr size_t N = 2;  // elements kept in the object
  static constexpr uint8_t kBig = 0xFF;  // n_ of a vector held as a PVector
  using Big = PVector<T>;
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(sizeof(Big) <= N * sizeof(T) && alignof(Big) <= alignof(T));

 public:
  using value_type = T;
  using const_iterator = typename Big::const_iterator;

  SmallPVector() noexcept = default;
  SmallPVector(std::initializer_list<T> xs) : SmallPVector(from_range(xs.begin(), xs.end())) {}
  SmallPVector(const SmallPVector& o) : n_(o.n_), spare_(o.spare_) {
    if (o.small()) copy_small(o);
    else std::construct_at(big_ptr(), o.big());
  }
  SmallPVector(SmallPVector&& o) noexcept { take_from(o); }
  SmallPVector& operator=(const SmallPVector& o) {
    if (this != &o) *this = SmallPVector(o);
    return *this;
  }
  SmallPVector& operator=(SmallPVector&& o) noexcept {
    if (this != &o) {
      clear();
      take_from(o);
    }
    return *this;
  }
  ~SmallPVector() {
    if (!small()) std::destroy_at(big_ptr());
  }
  void swap(SmallPVector& o) noexcept {
    SmallPVector t(std::move(o));
    o = std::move(*this);
    *this = std::move(t);
  }

  // PVector::from_range: a build that a budget stops ends part-way. A
  // range that can be read twice is first looked at for N + 1 elements at
  // most, never walked whole.
  template <class It>
  static SmallPVector from_range(It first, It last, StepBudget* budget = nullptr) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      size_t n = 0;
      for (It p = first; p != last && n <= N; ++p) ++n;
      if (n <= N) {
        SmallPVector v;
        for (size_t i = 0; first != last; ++first) v.put(i++, *first);
        return v;
      }
    }
    return of_big(Big::from_range(first, last, budget));
  }

  size_t size() const { return small() ? small_size() : big().size(); }
  bool empty() const { return n_ == 0; }
  // Precondition: i < size().
  const T& operator[](size_t i) const { return small() ? elems()[i] : big()[i]; }
  const T* get(size_t i) const { return i < size() ? &(*this)[i] : nullptr; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size() - 1]; }

  const_iterator begin() const { return small() ? Big::iterate(elems(), small_size(), 0) : big().begin(); }
  const_iterator end() const {
    if (!small()) return big().end();
    const size_t n = small_size();
    return Big::iterate(elems(), n, n);
  }

  SmallPVector push_back(T x) const {
    SmallPVector r = *this;
    r.push_back_inplace(std::move(x));
    return r;
  }
  SmallPVector push_front(T x) const {
    SmallPVector r = *this;
    r.push_front_inplace(std::move(x));
    return r;
  }
  SmallPVector set(size_t i, T x) const {
    SmallPVector r = *this;
    r.set_inplace(i, std::move(x));
    return r;
  }
  SmallPVector pop_back() const { return take(size() - 1); }
  SmallPVector take(size_t n) const {
    if (n >= size()) return *this;
    if (n <= N) return of_elements(*this, 0, n).with_spare(spare_);
    return of_big(big().take(n)).with_spare(spare_);
  }
  SmallPVector drop(size_t n) const {
    const size_t sz = size();
    if (n >= sz) return SmallPVector().with_spare(spare_);
    if (n == 0) return *this;
    if (sz - n <= N) return of_elements(*this, n, sz - n).with_spare(spare_);
    return of_big(big().drop(n)).with_spare(spare_);
  }
  std::pair<SmallPVector, SmallPVector> split(size_t i) const { return {take(i), drop(i)}; }
  SmallPVector concat(const SmallPVector& o) const {
    if (o.empty()) return *this;
    if (empty()) return SmallPVector(o).with_spare(spare_);
    if (size() + o.size() <= N) return push_back(o[0]);  // one and one
    return of_big(as_big().concat(o.as_big())).with_spare(spare_);
  }

  // Past two elements the vector becomes a PVector with room for two more,
  // as an in-place push on a PVector leaf would grow it.
  void push_back_inplace(T x) {
    if (small()) {
      const size_t n = small_size();
      if (n < N) return put(n, std::move(x));
      become_big(0, N);
    }
    big().push_back_inplace(std::move(x));
  }
  void push_front_inplace(T x) {
    if (small()) {
      const size_t n = small_size();
      if (n == 0) return put(0, std::move(x));
      if (n == 1) {
        put(1, elems()[0]);
        elems()[0] = std::move(x);
        return;
      }
      become_big(N, 0);
    }
    big().push_front_inplace(std::move(x));
  }
  // Precondition: i < size().
  void set_inplace(size_t i, T x) {
    if (small()) elems()[i] = std::move(x);
    else big().set_inplace(i, std::move(x));
  }

  // PVector::visit_new; a small vector's elements are in no node, so every
  // walk sees them.
  template <class F>
  void visit_new(F&& f, bool revisit) const {
    if (!small()) return big().visit_new(f, revisit);
    for (size_t i = 0, n = small_size(); i < n; ++i) f(elems()[i]);
  }

  // Checks the internal structure (for tests).
  bool structure_ok() const { return small() ? n_ <= N : big().structure_ok() && big().size() > N; }
  // Whether the elements are kept in the vector object (for tests).
  bool is_small() const { return small(); }

  // The holder's byte (see above).
  uint8_t spare() const { return spare_; }
  void set_spare(uint8_t b) { spare_ = b; }

 private:
  bool small() const { return n_ != kBig; }
  // Precondition: small().
  size_t small_size() const { return n_; }
  T* elems() { return std::launder(reinterpret_cast<T*>(raw_)); }
  const T* elems() const { return std::launder(reinterpret_cast<const T*>(raw_)); }
  Big* big_ptr() { return std::launder(reinterpret_cast<Big*>(raw_)); }
  Big& big() { return *big_ptr(); }
  const Big& big() const { return *std::launder(reinterpret_cast<const Big*>(raw_)); }

  void clear() {
    if (!small()) std::destroy_at(big_ptr());
    n_ = 0;
  }
  // Takes o's elements into this empty vector; o is left empty, as a
  // moved-from PVector is.
  void take_from(SmallPVector& o) noexcept {
    n_ = o.n_;
    spare_ = o.spare_;
    if (o.small()) {
      copy_small(o);
    } else {
      std::construct_at(big_ptr(), std::move(o.big()));
      std::destroy_at(o.big_ptr());
    }
    o.n_ = 0;
  }
  // The elements of the small vector o, into this vector's storage.
  void copy_small(const SmallPVector& o) {
    for (size_t i = 0; i < o.n_; ++i) std::construct_at(elems() + i, o.elems()[i]);
  }
  // Appends x to a small vector of i elements.
  void put(size_t i, T x) {
    std::construct_at(elems() + i, std::move(x));
    n_ = static_cast<uint8_t>(i + 1);
  }
  // A result made from another vector, with that vector's spare byte.
  SmallPVector&& with_spare(uint8_t b) && {
    spare_ = b;
    return std::move(*this);
  }
  // A small vector of the n elements of v from index `from` on (n <= N).
  template <class V>
  static SmallPVector of_elements(const V& v, size_t from, size_t n) {
    SmallPVector r;
    for (size_t i = 0; i < n; ++i) r.put(i, v[from + i]);
    return r;
  }
  static SmallPVector of_big(Big&& b) {
    if (b.size() <= N) return of_elements(b, 0, b.size());
    SmallPVector v;
    std::construct_at(v.big_ptr(), std::move(b));
    v.n_ = kBig;
    return v;
  }
  // This vector as a PVector (one leaf of its elements when small).
  Big as_big() const {
    if (!small()) return big();
    const size_t n = small_size();
    return n ? Big::from_elements(elems(), n, 0, 0) : Big();
  }
  // A full small vector moves its elements into a leaf with room for
  // `front` elements before them and `back` after.
  void become_big(uint32_t front, uint32_t back) {
    Big b = Big::from_elements(elems(), N, front, back);
    std::construct_at(big_ptr(), std::move(b));
    n_ = kBig;
  }

  // The elements of a small vector, or a PVector.
  alignas(T) unsigned char raw_[N * sizeof(T)];
  uint8_t n_ = 0;  // elements in raw_, or kBig
  uint8_t spare_ = 0;
};

}  // namespace qv

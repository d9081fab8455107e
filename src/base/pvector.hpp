// PVector<T>: a persistent (immutable, structurally shared) vector.
// Copies are O(1); every "modifying" operation returns a new vector and leaves
// the receiver unchanged. The *_inplace forms replace the receiver's own value
// (other copies never see the change) and may reuse nodes that no other copy
// shares, which makes building a vector element by element cheap.
//
// NOTE: provisional implementation (a shared std::vector); the interface is final.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace qv {

template <class T>
class PVector {
  using Rep = std::vector<T>;

 public:
  using value_type = T;
  using const_iterator = typename Rep::const_iterator;

  PVector() = default;
  PVector(std::initializer_list<T> xs) : rep_(std::make_shared<Rep>(xs)) {}
  template <class It>
  static PVector from_range(It first, It last) {
    PVector v;
    v.rep_ = std::make_shared<Rep>(first, last);
    return v;
  }

  size_t size() const { return rep_ ? rep_->size() : 0; }
  bool empty() const { return size() == 0; }

  // Precondition: i < size().
  const T& operator[](size_t i) const { return (*rep_)[i]; }
  // nullptr when i is out of range.
  const T* get(size_t i) const { return i < size() ? &(*rep_)[i] : nullptr; }
  const T& front() const { return (*rep_)[0]; }
  const T& back() const { return rep_->back(); }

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
  PVector take(size_t n) const {
    if (n >= size()) return *this;
    return from_range(begin(), begin() + n);
  }
  // All but the first min(n, size()) elements.
  PVector drop(size_t n) const {
    if (n >= size()) return PVector();
    return from_range(begin() + n, end());
  }
  // (take(i), drop(i)).
  std::pair<PVector, PVector> split(size_t i) const { return {take(i), drop(i)}; }
  PVector concat(const PVector& o) const {
    if (empty()) return o;
    PVector r = *this;
    r.own();
    r.rep_->insert(r.rep_->end(), o.begin(), o.end());
    return r;
  }

  void push_back_inplace(T x) {
    own();
    rep_->push_back(std::move(x));
  }
  void push_front_inplace(T x) {
    own();
    rep_->insert(rep_->begin(), std::move(x));
  }
  void set_inplace(size_t i, T x) {
    own();
    (*rep_)[i] = std::move(x);
  }

  const_iterator begin() const { return rep_ ? rep_->cbegin() : empty_rep().cbegin(); }
  const_iterator end() const { return rep_ ? rep_->cend() : empty_rep().cend(); }

 private:
  static const Rep& empty_rep() {
    static const Rep e;
    return e;
  }
  void own() {
    if (!rep_) rep_ = std::make_shared<Rep>();
    else if (rep_.use_count() > 1) rep_ = std::make_shared<Rep>(*rep_);
  }
  std::shared_ptr<Rep> rep_;
};

}  // namespace qv

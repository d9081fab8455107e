// Box<T>: an owning, nullable pointer that copies its object deeply. It keeps
// large or recursive members out of line (a continuation inside the heap
// object variant, the rest pattern inside a sequential pattern) while the
// enclosing record stays an ordinary copyable value.
#pragma once
#include <memory>
#include <utility>

namespace qv {

template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T x) : p_(std::make_unique<T>(std::move(x))) {}
  explicit Box(std::unique_ptr<T> p) : p_(std::move(p)) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  // Hands the object over, leaving the box empty.
  std::unique_ptr<T> take() { return std::move(p_); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace qv

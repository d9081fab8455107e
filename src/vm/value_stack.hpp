// FastStack<T>: the machine's value stack and frame stack. Like std::vector,
// but with the push fast path forced inline and growth kept out of line,
// since the instruction loop pushes and pops on nearly every instruction.
// T must be trivially copyable; new elements are value-initialised (a nil
// value, an empty frame).
//
// Under QUORVEL_GC_STRESS the storage also moves at every growth of the
// size, as long as the stack is small: capacity is kept exact and each push,
// append, resize or reserve past it reallocates, and the old storage is
// overwritten with a poison pattern before it is freed. Code that keeps a
// raw pointer into the stack across a push (the instruction loop caches
// several) then reads garbage instead of stale but intact values. Past
// kStressMoveLimit elements, growth doubles as usual, so that deep recursion
// stays linear.
#pragma once
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "heap/frame.hpp"
#include "heap/value.hpp"

namespace qv {

template <class T>
class FastStack {
  static_assert(std::is_trivially_copyable_v<T>);

#if QUORVEL_GC_STRESS
  static constexpr bool kStressMoves = true;
#else
  static constexpr bool kStressMoves = false;
#endif
  static constexpr size_t kStressMoveLimit = 4096;

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  FastStack() = default;
  FastStack(const FastStack&) = delete;
  FastStack& operator=(const FastStack&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  iterator begin() { return data_.get(); }
  iterator end() { return data_.get() + size_; }
  const_iterator begin() const { return data_.get(); }
  const_iterator end() const { return data_.get() + size_; }
  operator std::span<const T>() const { return {data_.get(), size_}; }  // NOLINT

  [[gnu::always_inline]] void push_back(const T& v) {
    if (must_grow(size_ + 1)) [[unlikely]]
      grow(size_ + 1);
    data_[size_++] = v;
  }
  // Appends a value-initialised element and gives it.
  [[gnu::always_inline]] T& emplace_back() {
    if (must_grow(size_ + 1)) [[unlikely]]
      grow(size_ + 1);
    data_[size_] = T();
    return data_[size_++];
  }
  void pop_back() { --size_; }
  // Sets the size without touching elements; precondition n <= capacity().
  void set_size(size_t n) { size_ = n; }
  void clear() { size_ = 0; }
  // Shrinks, or grows with value-initialised elements.
  void resize(size_t n) {
    if (n > size_) {
      if (must_grow(n)) grow(n);
      for (size_t i = size_; i < n; ++i) data_[i] = T();
    }
    size_ = n;
  }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  // Appends [first, last), which must not point into this stack.
  void append(const T* first, const T* last) {
    size_t n = static_cast<size_t>(last - first);
    if (n && must_grow(size_ + n)) grow(size_ + n);
    if (n) std::memcpy(static_cast<void*>(data_.get() + size_), first, n * sizeof(T));
    size_ += n;
  }
  void append(std::span<const T> vs) { append(vs.data(), vs.data() + vs.size()); }

 private:
  // Whether making room for `need` elements reallocates.
  [[gnu::always_inline]] bool must_grow(size_t need) const {
    return need > cap_ || (kStressMoves && need <= kStressMoveLimit);
  }
  [[gnu::noinline]] void grow(size_t need) {
    size_t cap = cap_ ? cap_ * 2 : 64;
    while (cap < need) cap *= 2;
    if (kStressMoves && need <= kStressMoveLimit) cap = need;
    auto fresh = std::make_unique_for_overwrite<T[]>(cap);
    if (size_) std::memcpy(static_cast<void*>(fresh.get()), data_.get(), size_ * sizeof(T));
    if (kStressMoves && size_) std::memset(static_cast<void*>(data_.get()), 0xA5, size_ * sizeof(T));
    data_ = std::move(fresh);
    cap_ = cap;
  }

  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

using ValueStack = FastStack<VMValue>;
using FrameStack = FastStack<CallFrame>;

}  // namespace qv

// The body of a PVector of more than kWidth elements: its head leaf and its
// tree, in one reference-counted record that copies of the vector share, so
// that the vector itself is two pointers (tail leaf and body). Vectors of up
// to kWidth elements have no body of their own (see kNoBody).
#pragma once
#include <memory>
#include <utility>

#include "base/pvector_impl_join.hpp"

namespace qv::pvec_detail {

// Marks the shared empty body (below).
struct NoBodyTag {};

template <class T>
struct Body {
  Body() = default;
  constexpr explicit Body(NoBodyTag) : refs(0) {}
  Body(const Body& o) : head_n(o.head_n), head(o.head), tree(o.tree) {}
  Body& operator=(const Body&) = delete;

  uint32_t refs = 1;  // 0: the shared empty body, which is never counted
  uint32_t head_n = 0;  // elements in head
  NodeRef<T> head;      // the first elements; null if none
  Tree<T> tree;
};

// The body of every vector without one: empty, never changed and never
// counted (it is told by its zero count, not its address, so copies of it in
// different shared libraries work alike), so that reading a vector's body
// needs no null check.
template <class T>
inline constinit const Body<T> kNoBody{NoBodyTag{}};

// Intrusive, non-atomic reference to a Body; refers to kNoBody when the
// vector has no body of its own.
template <class T>
class BodyRef {
 public:
  BodyRef() = default;
  BodyRef(const BodyRef& o) : p_(o.p_) {
    if (p_->refs) ++p_->refs;
  }
  BodyRef(BodyRef&& o) noexcept : p_(std::exchange(o.p_, none())) {}
  BodyRef& operator=(BodyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~BodyRef() {
    if (p_->refs && --p_->refs == 0) destroy(p_);
  }

  // A new body built from args (none: empty; a body: a copy sharing its nodes).
  template <class... A>
  static BodyRef make(A&&... args) {
    std::allocator<Body<T>> alloc;
    Body<T>* p = alloc.allocate(1);
    try {
      std::construct_at(p, std::forward<A>(args)...);
    } catch (...) {
      alloc.deallocate(p, 1);
      throw;
    }
    return BodyRef(p);
  }

  // Whether the vector has a body of its own.
  explicit operator bool() const { return p_->refs != 0; }
  // Never null: kNoBody when the vector has no body.
  const Body<T>* get() const { return p_; }
  const Body<T>* operator->() const { return p_; }
  const Body<T>& operator*() const { return *p_; }
  // The body for changing, after replacing it by a private copy when
  // another vector shares it; a new empty body when there is none.
  Body<T>& unique() {
    if (p_->refs == 0) *this = make();
    else if (p_->refs > 1) *this = make(*p_);
    return *p_;
  }

 private:
  explicit BodyRef(Body<T>* p) : p_(p) {}
  // Out of line: inlined into a destructor, GCC 12 cannot tell that the
  // shared empty body (count 0) never gets here and warns of freeing it.
  [[gnu::noinline]] static void destroy(Body<T>* p) {
    std::destroy_at(p);
    std::allocator<Body<T>>().deallocate(p, 1);
  }
  // kNoBody is only ever read through this pointer.
  static Body<T>* none() { return const_cast<Body<T>*>(&kNoBody<T>); }
  Body<T>* p_ = none();
};

}  // namespace qv::pvec_detail

// OrphanOwner<T>: owns a T that its users may outlive the owner with (the
// node pool and the node space of a heap, whose containers and nodes can
// move into another heap). T counts its users in uses_ and frees itself
// when the last one goes once orphaned_ is set; it names OrphanOwner<T> its
// friend. The owner going away frees an unused T at once, and otherwise
// marks it orphaned and lets it go.
#pragma once
#include <memory>
#include <utility>

namespace qv {

template <class T>
class OrphanOwner {
 public:
  OrphanOwner() : p_(std::make_unique<T>()) {}
  OrphanOwner(OrphanOwner&&) noexcept = default;
  OrphanOwner& operator=(OrphanOwner&& o) noexcept {
    OrphanOwner(std::move(o)).swap(*this);
    return *this;
  }
  ~OrphanOwner() {
    if (p_ && p_->uses_ > 0) {
      p_->orphaned_ = true;
      (void)p_.release();
    }
  }
  void swap(OrphanOwner& o) noexcept { std::swap(p_, o.p_); }
  T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace qv

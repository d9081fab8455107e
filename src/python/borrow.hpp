// BorrowFlag: guards an object against use while another call uses it:
// free, in exclusive use, or in shared use by a count of callers. Borrow
// takes it for the length of a call and gives it back when it goes, also
// when the call fails. The flag is a plain counter read and written under
// the interpreter lock: it stops re-entry on one thread (a callback calling
// back into the engine that runs it), not other threads.
#pragma once
#include "python/py.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace qv::py {

class BorrowFlag {
 public:
  bool is_free() const { return state_ == 0; }

 private:
  friend class Borrow;
  int64_t state_ = 0;  // 0 free, -1 exclusive, n > 0 shared by n callers
};

class Borrow {
 public:
  // Nothing, with RuntimeError "Already borrowed" raised, when the flag is
  // in any use.
  static std::optional<Borrow> exclusive(BorrowFlag& f) {
    if (f.state_ != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return std::nullopt;
    }
    f.state_ = -1;
    return Borrow(&f);
  }
  // Nothing, with RuntimeError "Already mutably borrowed" raised, when the
  // flag is in exclusive use.
  static std::optional<Borrow> shared(BorrowFlag& f) {
    if (f.state_ < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return std::nullopt;
    }
    ++f.state_;
    return Borrow(&f);
  }

  Borrow(Borrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  Borrow& operator=(Borrow&&) = delete;
  Borrow(const Borrow&) = delete;
  ~Borrow() {
    if (!flag_) return;
    if (flag_->state_ < 0) {
      flag_->state_ = 0;
    } else {
      --flag_->state_;
    }
  }

 private:
  explicit Borrow(BorrowFlag* f) : flag_(f) {}
  BorrowFlag* flag_;
};

}  // namespace qv::py

// PyRef: an owning reference to a Python object (one reference count held),
// released when the PyRef goes. Needs the interpreter lock wherever it is
// copied or released.
#pragma once
#include "python/py.hpp"

#include <utility>

namespace qv::py {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (nullptr allowed).
  static PyRef steal(PyObject* o) {
    PyRef r;
    r.p_ = o;
    return r;
  }
  // Takes a reference of its own to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return steal(o);
  }
  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace qv::py

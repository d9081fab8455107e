// GilNest: holds the interpreter lock for its scope. Calls into Python from
// an engine callback run on the thread that already holds the lock, so this
// is a nesting step that is undone when the scope ends.
#pragma once
#include "python/py.hpp"

namespace qv::py {

class GilNest {
 public:
  GilNest() : state_(PyGILState_Ensure()) {}
  ~GilNest() { PyGILState_Release(state_); }
  GilNest(const GilNest&) = delete;
  GilNest& operator=(const GilNest&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace qv::py

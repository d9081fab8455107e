// RecursionStep: one step of the interpreter's recursion check for its
// scope. Evaluations nest through callbacks (a native that evaluates in
// another engine, which calls a native...) and conversions through nested
// data; each step is refused, with RecursionError raised, when the
// interpreter finds its recursion limit reached or its stack nearly used up
// (PyPy checks the stack here and fails hard if a later call runs it out).
#pragma once
#include "python/py.hpp"

namespace qv::py {

class RecursionStep {
 public:
  explicit RecursionStep(const char* where) : entered_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionStep() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionStep(const RecursionStep&) = delete;
  RecursionStep& operator=(const RecursionStep&) = delete;
  bool ok() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace qv::py

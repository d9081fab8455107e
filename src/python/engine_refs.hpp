// EngineRefs: the Python objects that one engine holds, so that the engine
// can take part in the interpreter's cyclic garbage collection, and the
// exception that ended the engine's current evaluation from the Python side.
//
// Callables: each callable given to define_fn or register_handler is held
// by the callback made of it (a Callable behind a shared pointer); the
// engine's record of it is weak, so a replaced handler's callable is still
// released with its adapter.
//
// Failure: when a callable raises, or a signal handler raises while the
// machine runs, the exception is kept here for the rest of the evaluation:
// an exception that is an Exception becomes a catchable handler error and,
// when that error ends the evaluation, the raised EvalError's __cause__; any
// other (KeyboardInterrupt, SystemExit, ...) and anything a signal handler
// raises stops the evaluation and is raised again as it is.
#pragma once
#include "python/py.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "embed/error.hpp"
#include "python/py_ref.hpp"

namespace qv::py {

// A Python callable held by a callback. The engine that owns the callback
// may be released wherever the last reference to it goes, so the reference
// is given back under the interpreter lock taken here. clear() gives it
// back early (the collector breaking a cycle); get() is then nullptr.
class Callable {
 public:
  explicit Callable(PyObject* f) : f_(PyRef::borrow(f)) {}
  ~Callable();
  Callable(const Callable&) = delete;
  Callable& operator=(const Callable&) = delete;
  PyObject* get() const { return f_.get(); }
  void clear();

 private:
  PyRef f_;
};

class EngineRefs {
 public:
  // A new holder of the callable, recorded.
  std::shared_ptr<const Callable> hold(PyObject* callable);

  enum class Source : uint8_t { Callable, Signal };
  // Takes the pending Python exception (it must be set) and keeps it; gives
  // the error that the callback or check reports: Error::handler with
  // "TypeName: text" for an Exception raised by a callable, else Error::stop.
  // When describing the exception (its __str__) raises what is no Exception,
  // that exception is kept and stops in its place. Once stopped, an
  // evaluation keeps its first stopping exception.
  embed::Error take_exception(Source source);

  // Before an evaluation: nothing kept.
  void begin();
  // After an evaluation that failed: raises what ended it. With a stopping
  // exception kept, that exception as it is; otherwise the failure through
  // to_py_err, with the kept exception as its __cause__ when the failure
  // reports it. Gives nullptr; the kept exception is dropped.
  PyObject* raise_failure(const embed::Error& failure);
  // After an evaluation that gave a value, converted into `result` (nullptr
  // with the conversion's error pending): with a stopping exception kept,
  // nullptr with that exception raised, the result dropped; else the result.
  // The kept exception is dropped.
  PyObject* finish(PyObject* result);

  // The collector's visit of every object held, and its release of them.
  int traverse(visitproc visit, void* arg);
  void clear();

 private:
  std::vector<std::weak_ptr<Callable>> callables_;
  size_t live_after_prune_ = 0;
  PyRef failure_;
  std::optional<embed::Error> failure_error_;  // what the callback reported of failure_
  bool stopped_ = false;
};

}  // namespace qv::py

// The boundary between the host and the module's C++: every function that
// the host calls runs through guarded(), which turns any C++ exception into a
// Python exception (MemoryError for an exhausted allocator, the internal-
// fault class for anything else) so that none crosses into the interpreter.
// Objects released on the way out (borrow flags among them) are released by
// their destructors before the exception is raised.
#pragma once
#include "python/py.hpp"

#include <exception>
#include <new>
#include <string>

namespace qv::py {

// The exception class of internal faults: "quorvel.InternalError", derived
// directly from BaseException so that `except Exception` does not swallow
// it. Made once per process; nullptr with the Python error set if that fails.
PyObject* internal_fault_type();
// Raises an internal fault with the message.
void raise_internal_fault(const std::string& message);
// Raises the internal fault "{type_name} is unsendable, but sent to another thread".
void raise_wrong_thread(const char* type_name);
// Reports through the host's unraisable-exception hook, without touching the
// object being released, that a thread-bound object is dropped on another
// thread. A Python error pending on entry is kept.
void report_dropped_on_other_thread(const char* type_name);

template <class R, class F>
R guarded(R on_error, F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown internal fault");
  }
  return on_error;
}

// The usual case: a function giving a new reference, nullptr on failure.
template <class F>
PyObject* entry(F&& f) noexcept {
  return guarded<PyObject*>(nullptr, static_cast<F&&>(f));
}

}  // namespace qv::py

/*
 * Picks a Python class from the error's kind, then raises it with the display text. Classes come
 * from a lazily filled cache, where making a derived class first asks the same cache for the base.
 */
#include "python/errors.hpp"

#include <string>

namespace qv::py {
namespace {

struct ClassSpec {
  const char* name;
  const char* doc;
};

// Indexed by the ExceptionClass value, so rows must keep the enum's order: Eval is 1 and takes the
// second row.
constexpr ClassSpec kSpecs[] = {
    {"quorvel.QuorvelError", "Base exception for all Quorvel errors."},
    {"quorvel.EvalError", "Raised when Quorvel code fails to evaluate."},
    {"quorvel.CompileError", "Raised when Quorvel code fails to compile."},
    {"quorvel.HandlerError", "Raised when an effect handler callback fails."},
    {"quorvel.EffectNotFoundError", "Raised when a named effect does not exist."},
};

PyObject* make_class(ExceptionClass which) {
  PyObject* base = PyExc_Exception;
  // Ends the recursion: a request for Eval makes Quorvel first, which derives from Exception and
  // asks for nothing more.
  if (which != ExceptionClass::Quorvel) {
    base = exception_class(ExceptionClass::Quorvel);
    if (!base) return nullptr;
  }
  const ClassSpec& s = kSpecs[static_cast<size_t>(which)];
  return PyErr_NewExceptionWithDoc(s.name, s.doc, base, nullptr);
}

PyObject* class_for(const embed::Error& e) {
  using Kind = embed::Error::Kind;
  switch (e.kind()) {
    case Kind::Quorvel:
      return exception_class(e.eval_error()->is_runtime() ? ExceptionClass::Eval : ExceptionClass::Compile);
    case Kind::Type: return exception_class(ExceptionClass::Eval);
    case Kind::Edn: return exception_class(ExceptionClass::Compile);
    case Kind::Handler: return exception_class(ExceptionClass::Handler);
    case Kind::EffectNotFound: return exception_class(ExceptionClass::EffectNotFound);
    // A builtin outside the QuorvelError family, so catching QuorvelError does not catch it.
    case Kind::Nesting: return PyExc_RecursionError;
    case Kind::Stop: return exception_class(ExceptionClass::Eval);
  }
  return nullptr;
}

}  // namespace

PyObject* exception_class(ExceptionClass which) {
  // Each made once, under the interpreter lock, and kept for the process's life.
  static PyObject* classes[std::size(kSpecs)] = {};
  PyObject*& slot = classes[static_cast<size_t>(which)];
  // A failed creation leaves the slot null, so the next request tries again.
  if (!slot) slot = make_class(which);
  return slot;
}

PyObject* to_py_err(const embed::Error& e) {
  PyObject* cls = class_for(e);
  if (!cls) return nullptr;
  std::string text = e.display();
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!msg) return nullptr;
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
  return nullptr;
}

}  // namespace qv::py

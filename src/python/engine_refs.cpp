#include "python/engine_refs.hpp"

#include <optional>
#include <utility>

#include "python/errors.hpp"
#include "python/gil.hpp"

namespace qv::py {
namespace {

// Whether the pending exception is one that the module never swallows:
// anything that is no Exception (KeyboardInterrupt, SystemExit, ...).
bool pending_stops() { return PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception); }

// The text of str(o), or the fallback when str() fails with an Exception;
// nothing, with the exception pending, when it fails with anything else.
std::optional<std::string> str_text(PyObject* o, const char* fallback) {
  PyRef s = PyRef::steal(o ? PyObject_Str(o) : nullptr);
  Py_ssize_t n = 0;
  const char* p = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
  if (!p) {
    if (pending_stops()) return std::nullopt;
    PyErr_Clear();
    return fallback;
  }
  return std::string(p, static_cast<size_t>(n));
}

// The pending exception, normalised, with its traceback attached; cleared.
PyRef fetch_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  if (v && trace) PyException_SetTraceback(v.get(), trace.get());
  return v;
}

// "TypeName: text" of an exception. Both parts run Python code (a
// metaclass's __qualname__, the exception's __str__); nothing, with the
// exception pending, when that raises what is no Exception.
std::optional<std::string> describe(PyObject* exc) {
  PyObject* type = exc ? reinterpret_cast<PyObject*>(Py_TYPE(exc)) : nullptr;
  PyRef qualname = PyRef::steal(type ? PyObject_GetAttrString(type, "__qualname__") : nullptr);
  if (!qualname && pending_stops()) return std::nullopt;
  auto name = str_text(qualname.get(), "<unknown>");
  if (!name) return std::nullopt;
  auto text = str_text(exc, "<exception str() failed>");
  if (!text) return std::nullopt;
  return *name + ": " + *text;
}

// Makes `earlier` the __context__ of `later`, as Python links an exception
// raised while another is handled, unless `later` is in the chain of
// `earlier` already (that would close a cycle) or the chain is too long to
// walk (or a cycle of its own).
void link_context(PyObject* later, PyRef earlier) {
  constexpr int kMaxChain = 1000;
  PyObject* e = earlier.get();
  for (int steps = 0; e && steps < kMaxChain; ++steps) {
    if (e == later) return;
    PyObject* next = PyException_GetContext(e);  // new reference or nullptr
    Py_XDECREF(next);  // only compared; `earlier` keeps the chain alive
    e = next;
  }
  if (e) return;
  PyException_SetContext(later, earlier.release());  // steals the reference
}

void restore(PyRef exc) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  Py_INCREF(type);
  PyObject* tb = PyException_GetTraceback(exc.get());  // new reference or nullptr
  PyErr_Restore(type, exc.release(), tb);
}

// Makes `cause` the __cause__ of the pending exception.
void set_cause(PyRef cause) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) PyException_SetCause(value, cause.release());  // steals the reference
  PyErr_Restore(type, value, tb);
}

}  // namespace

Callable::~Callable() {
  GilNest gil;
  f_ = PyRef();
}

void Callable::clear() { f_ = PyRef(); }

std::shared_ptr<const Callable> EngineRefs::hold(PyObject* callable) {
  // Records of released callables are dropped whenever the record has
  // doubled since the last pruning, so it stays proportional to the live ones.
  if (callables_.size() >= 2 * live_after_prune_ + 8) {
    std::erase_if(callables_, [](const std::weak_ptr<Callable>& w) { return w.expired(); });
    live_after_prune_ = callables_.size();
  }
  auto f = std::make_shared<Callable>(callable);
  callables_.push_back(f);
  return f;
}

embed::Error EngineRefs::take_exception(Source source) {
  PyRef exc = fetch_exception();
  std::optional<std::string> described = describe(exc.get());
  if (!described) {
    // Describing the exception raised what is no Exception: that one ends
    // the evaluation in its place, with the described one as its context.
    // It is not described in turn (its own __str__ may do the same); a
    // stopping exception's text is never shown.
    PyRef later = fetch_exception();
    if (exc) link_context(later.get(), std::move(exc));
    exc = std::move(later);
    described = std::string(Py_TYPE(exc.get())->tp_name) + ": <exception str() failed>";
  }
  bool stops = source == Source::Signal || !exc || !PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception);
  std::string text = std::move(*described);
  if (stopped_) return embed::Error::stop(std::move(text));  // the first stop is the one raised
  embed::Error error = stops ? embed::Error::stop(text) : embed::Error::handler(text);
  if (exc) {
    failure_ = std::move(exc);
    failure_error_ = error;
    stopped_ = stops;
  }
  return error;
}

void EngineRefs::begin() {
  failure_ = PyRef();
  failure_error_.reset();
  stopped_ = false;
}

PyObject* EngineRefs::raise_failure(const embed::Error& failure) {
  PyRef kept = std::exchange(failure_, PyRef());
  bool stopped = std::exchange(stopped_, false);
  if (kept && stopped) {
    restore(std::move(kept));
    return nullptr;
  }
  std::optional<embed::Error> reported = std::exchange(failure_error_, std::nullopt);
  to_py_err(failure);
  if (kept && reported && failure.reports(*reported)) set_cause(std::move(kept));
  return nullptr;
}

PyObject* EngineRefs::finish(PyObject* result) {
  failure_error_.reset();
  PyRef kept = std::exchange(failure_, PyRef());
  bool stopped = std::exchange(stopped_, false);
  if (!kept || !stopped) return result;
  Py_XDECREF(result);
  PyErr_Clear();
  restore(std::move(kept));
  return nullptr;
}

int EngineRefs::traverse(visitproc visit, void* arg) {
  for (const std::weak_ptr<Callable>& w : callables_) {
    if (auto f = w.lock()) Py_VISIT(f->get());
  }
  Py_VISIT(failure_.get());
  return 0;
}

void EngineRefs::clear() {
  for (const std::weak_ptr<Callable>& w : callables_) {
    if (auto f = w.lock()) f->clear();
  }
  failure_ = PyRef();
}

}  // namespace qv::py

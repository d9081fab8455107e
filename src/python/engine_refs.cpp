#include "python/engine_refs.hpp"

#include <optional>
#include <utility>

#include "python/errors.hpp"
#include "python/gil.hpp"

namespace qv::py {
namespace {

// The text of a str, or the fallback when str() itself fails.
std::string str_text(PyObject* o, const char* fallback) {
  PyRef s = PyRef::steal(o ? PyObject_Str(o) : nullptr);
  Py_ssize_t n = 0;
  const char* p = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
  if (!p) {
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

// "TypeName: text" of an exception.
std::string describe(PyObject* exc) {
  PyObject* type = exc ? reinterpret_cast<PyObject*>(Py_TYPE(exc)) : nullptr;
  PyRef qualname = PyRef::steal(type ? PyObject_GetAttrString(type, "__qualname__") : nullptr);
  std::string name = str_text(qualname.get(), "<unknown>");
  return name + ": " + str_text(exc, "<exception str() failed>");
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
  bool stops = source == Source::Signal || !exc || !PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception);
  std::string text = describe(exc.get());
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

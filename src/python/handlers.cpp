#include "python/handlers.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/convert.hpp"
#include "python/engine_refs.hpp"
#include "python/gil.hpp"
#include "python/py_ref.hpp"
#include "python/recursion.hpp"
#include "python/signals.hpp"

namespace qv::py {
namespace {

using embed::Error;
using embed::HandlerResult;
using embed::Value;

// A new list of the arguments, converted as one result (ValuesToPy). On
// PyPy it is built by appending: a list whose items are set in place keeps
// them in a C array that PyPy frees only with a finalizer after a major
// collection, while appending hands each item over as PyPy's own object.
PyRef py_list(const std::vector<Value>& args) {
  ValuesToPy to_py;
#ifdef PYPY_VERSION
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const Value& a : args) {
    PyRef item = PyRef::steal(to_py.convert(a));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return {};
  }
#else
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(args.size())));
  if (!list) return {};
  for (size_t i = 0; i < args.size(); ++i) {
    PyObject* item = to_py.convert(args[i]);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
#endif
  return list;
}

// The arguments, converted as one result and each held; nothing, with the error pending, when
// one does not convert.
std::optional<std::vector<PyRef>> py_args(const std::vector<Value>& args) {
  ValuesToPy to_py;
  std::vector<PyRef> out;
  out.reserve(args.size());
  for (const Value& a : args) {
    out.push_back(PyRef::steal(to_py.convert(a)));
    if (!out.back()) return std::nullopt;
  }
  return out;
}

// Calls f with the objects as its positional arguments, without a tuple
// made for them (nor, for a few, any allocation).
PyRef call(PyObject* f, const std::vector<PyRef>& args) {
  constexpr size_t kInline = 8;
  std::array<PyObject*, kInline> inline_raw{};
  std::vector<PyObject*> heap_raw;
  PyObject** raw = inline_raw.data();
  if (args.size() > kInline) {
    heap_raw.resize(args.size());
    raw = heap_raw.data();
  }
  for (size_t i = 0; i < args.size(); ++i) raw[i] = args[i].get();
  return PyRef::steal(PyObject_Vectorcall(f, raw, args.size(), nullptr));
}

// The op names a handler is called with, as Python str, each made once and
// kept with the handler: a handler answers a few names, many times. Used
// under the interpreter lock, and given back under it wherever the handler
// goes.
class OpNames {
 public:
  OpNames() = default;
  ~OpNames() {
    GilNest gil;
    names_.clear();
  }
  OpNames(const OpNames&) = delete;
  OpNames& operator=(const OpNames&) = delete;

  // The str of op; empty with the error pending.
  PyRef get(std::string_view op) {
    for (const auto& [text, name] : names_) {
      if (text == op) return name;
    }
    PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(op.data(), static_cast<Py_ssize_t>(op.size())));
    if (name && names_.size() < kMaxNames) names_.emplace_back(std::string(op), name);
    return name;
  }

 private:
  static constexpr size_t kMaxNames = 16;
  std::vector<std::pair<std::string, PyRef>> names_;
};

#ifdef PYPY_VERSION
// The nursery size of PyPy's collector, asked once from its gc module (a
// built-in function and attribute, which run no Python code); 0 when it
// cannot be had.
size_t pypy_nursery_bytes() {
  PyRef gc = PyRef::steal(PyImport_ImportModule("gc"));
  PyRef stats = PyRef::steal(gc ? PyObject_CallMethod(gc.get(), "_get_stats", "O", Py_False) : nullptr);
  PyRef size = PyRef::steal(stats ? PyObject_GetAttrString(stats.get(), "nursery_size") : nullptr);
  long long n = size ? PyLong_AsLongLong(size.get()) : -1;
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<size_t>(n);
}
#endif

// PyPy frees the C forms of the objects that cross a callback (the argument
// list and its items, the reply) only in a major collection, also when they
// die young, and does not count their memory toward starting one; it starts
// one only after a threshold of at least eight nurseries. With a large
// nursery (240 MB on some machines, 1.9 GB before the first major
// collection) a loop of a million calls grew the process by about a kilobyte
// a call, and the collection that came at last held up a pending Ctrl-C for
// hundreds of ms. Each call reports memory pressure so that a major
// collection comes about every 32k calls: an eight-nursery threshold spread
// over them, and never less than the kilobyte a call makes. Such a loop
// then stays near 120 MB with collection steps of a few ms, where a small
// nursery needs no more than the bytes made. CPython frees the objects when
// their count drops.
void count_call() {
#ifdef PYPY_VERSION
  constexpr size_t kCallBytes = 1024;
  constexpr size_t kCallsPerMajor = size_t{32} * 1024;
  static const size_t pressure = std::max(kCallBytes, 8 * pypy_nursery_bytes() / kCallsPerMajor);
  PyTraceMalloc_Track(0, 0, pressure);
#endif
}

PyRef item(PyObject* reply, long index) {
  PyRef key = PyRef::steal(PyLong_FromLong(index));
  if (!key) return {};
  return PyRef::steal(PyObject_GetItem(reply, key.get()));
}

// The tag and value of a reply that is an exact tuple of at least two items,
// read in place; false for any other reply, which is read by subscript.
bool tuple_reply(PyObject* reply, PyRef& tag, PyRef& value) {
  if (!PyTuple_CheckExact(reply) || PyTuple_GET_SIZE(reply) < 2) return false;
  tag = PyRef::borrow(PyTuple_GET_ITEM(reply, 0));
  value = PyRef::borrow(PyTuple_GET_ITEM(reply, 1));
  return tag && value;
}

Result<HandlerResult, Error> call_handler(EngineRefs& refs, PyObject* handler, OpNames& names, std::string_view op,
                                          const std::vector<Value>& args) {
  auto take_exception = [&] { return refs.take_exception(EngineRefs::Source::Callable); };
  RecursionStep step(" while calling a Python handler");
  if (!step.ok()) return fail(take_exception());
  PyRef list = py_list(args);
  if (!list) return fail(take_exception());
  PyRef name = names.get(op);
  if (!name) return fail(take_exception());
  count_call();
  PyObject* call_args[] = {name.get(), list.get()};
  PyRef reply = PyRef::steal(PyObject_Vectorcall(handler, call_args, 2, nullptr));
  if (!reply) return fail(take_exception());
  PyRef tag, value;
  if (!tuple_reply(reply.get(), tag, value)) tag = item(reply.get(), 0);
  if (!tag) return fail(take_exception());
  if (!PyUnicode_Check(tag.get())) {
    PyErr_Format(PyExc_TypeError, "handler reply item 0 must be str, not %s", Py_TYPE(tag.get())->tp_name);
    return fail(take_exception());
  }
  Py_ssize_t n = 0;
  const char* tag_text = PyUnicode_AsUTF8AndSize(tag.get(), &n);
  if (!tag_text) return fail(take_exception());
  if (!value) value = item(reply.get(), 1);
  if (!value) return fail(take_exception());
  auto v = py_to_value(value.get());
  if (!v) return fail(take_exception());
  std::string_view t(tag_text, static_cast<size_t>(n));
  if (t == "resume") return HandlerResult{HandlerResult::Kind::Resume, std::move(*v)};
  if (t == "abort") return HandlerResult{HandlerResult::Kind::Abort, std::move(*v)};
  return fail(Error::handler("expected 'resume' or 'abort', got '" + std::string(t) + "'"));
}

Result<Value, Error> call_native(EngineRefs& refs, PyObject* func, const std::vector<Value>& args) {
  auto take_exception = [&] { return refs.take_exception(EngineRefs::Source::Callable); };
  RecursionStep step(" while calling a Python native");
  if (!step.ok()) return fail(take_exception());
  auto py = py_args(args);
  if (!py) return fail(take_exception());
  count_call();
  PyRef result = call(func, *py);
  if (!result) return fail(take_exception());
  auto v = py_to_value(result.get());
  if (!v) return fail(take_exception());
  return std::move(*v);
}

// The callable, held for the length of a call (the collector may clear the
// engine's reference meanwhile); nullptr, with RuntimeError raised, when the
// collector has released it already.
PyRef held(const Callable& f) {
  PyRef r = PyRef::borrow(f.get());
  if (!r) PyErr_SetString(PyExc_RuntimeError, "the callable was released with its engine");
  return r;
}

// Runs a callback's work; a C++ exception becomes a handler error instead of
// unwinding through the machine, any Python error it left pending cleared.
template <class T, class F>
Result<T, Error> contained(F&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    PyErr_Clear();
    return fail(Error::handler(std::string("InternalError: ") + e.what()));
  } catch (...) {
    PyErr_Clear();
    return fail(Error::handler("InternalError: unknown internal fault"));
  }
}

}  // namespace

std::shared_ptr<const embed::HandlerCallback> python_handler(std::shared_ptr<EngineRefs> refs, PyObject* callable) {
  auto f = refs->hold(callable);
  auto names = std::make_shared<OpNames>();
  return std::make_shared<const embed::HandlerCallback>(
      [refs = std::move(refs), f, names](std::string_view op, std::vector<Value> args) -> Result<HandlerResult, Error> {
        GilNest gil;
        return contained<HandlerResult>([&]() -> Result<HandlerResult, Error> {
          PyRef handler = held(*f);
          if (!handler) return fail(refs->take_exception(EngineRefs::Source::Callable));
          return call_handler(*refs, handler.get(), *names, op, args);
        });
      });
}

std::shared_ptr<const embed::NativeCallback> python_native(std::shared_ptr<EngineRefs> refs, PyObject* callable) {
  auto f = refs->hold(callable);
  return std::make_shared<const embed::NativeCallback>(
      [refs = std::move(refs), f](std::vector<Value> args) -> Result<Value, Error> {
        GilNest gil;
        return contained<Value>([&]() -> Result<Value, Error> {
          PyRef func = held(*f);
          if (!func) return fail(refs->take_exception(EngineRefs::Source::Callable));
          return call_native(*refs, func.get(), args);
        });
      });
}

std::shared_ptr<const embed::PollCallback> python_signal_check(std::shared_ptr<EngineRefs> refs) {
  return std::make_shared<const embed::PollCallback>([refs = std::move(refs)]() -> Result<void, Error> {
    GilNest gil;
    if (check_signals() == 0) return {};
    return fail(refs->take_exception(EngineRefs::Source::Signal));
  });
}

}  // namespace qv::py

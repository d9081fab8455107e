#include "python/handlers.hpp"

#include <string>
#include <utility>
#include <vector>

#include "python/convert.hpp"
#include "python/gil.hpp"
#include "python/py_ref.hpp"
#include "python/recursion.hpp"

namespace qv::py {
namespace {

using embed::Error;
using embed::HandlerResult;
using embed::Value;

// The Python callable that a callback holds. The engine that owns the
// callback may be released wherever the last reference to it goes, so the
// reference is given back under the interpreter lock taken here.
class Callable {
 public:
  explicit Callable(PyObject* f) : f_(PyRef::borrow(f)) {}
  ~Callable() {
    GilNest gil;
    f_ = PyRef();
  }
  Callable(const Callable&) = delete;
  Callable& operator=(const Callable&) = delete;
  PyObject* get() const { return f_.get(); }

 private:
  PyRef f_;
};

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

// The pending exception as "TypeName: text", cleared.
Error take_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  PyRef qualname = PyRef::steal(t ? PyObject_GetAttrString(t.get(), "__qualname__") : nullptr);
  std::string name = str_text(qualname.get(), "<unknown>");
  return Error::handler(name + ": " + str_text(v.get(), "<exception str() failed>"));
}

// A new list of the converted arguments.
PyRef py_list(const std::vector<Value>& args) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(args.size())));
  if (!list) return {};
  for (size_t i = 0; i < args.size(); ++i) {
    PyObject* item = value_to_py(args[i]);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyRef item(PyObject* reply, long index) {
  PyRef key = PyRef::steal(PyLong_FromLong(index));
  if (!key) return {};
  return PyRef::steal(PyObject_GetItem(reply, key.get()));
}

Result<HandlerResult, Error> call_handler(PyObject* handler, std::string_view op, const std::vector<Value>& args) {
  RecursionStep step(" while calling a Python handler");
  if (!step.ok()) return fail(take_exception());
  PyRef list = py_list(args);
  if (!list) return fail(take_exception());
  PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(op.data(), static_cast<Py_ssize_t>(op.size())));
  if (!name) return fail(take_exception());
  PyRef reply = PyRef::steal(PyObject_CallFunctionObjArgs(handler, name.get(), list.get(), nullptr));
  if (!reply) return fail(take_exception());
  PyRef tag = item(reply.get(), 0);
  if (!tag) return fail(take_exception());
  if (!PyUnicode_Check(tag.get())) {
    PyErr_Format(PyExc_TypeError, "handler reply item 0 must be str, not %s", Py_TYPE(tag.get())->tp_name);
    return fail(take_exception());
  }
  Py_ssize_t n = 0;
  const char* tag_text = PyUnicode_AsUTF8AndSize(tag.get(), &n);
  if (!tag_text) return fail(take_exception());
  PyRef value = item(reply.get(), 1);
  if (!value) return fail(take_exception());
  auto v = py_to_value(value.get());
  if (!v) return fail(take_exception());
  std::string_view t(tag_text, static_cast<size_t>(n));
  if (t == "resume") return HandlerResult{HandlerResult::Kind::Resume, std::move(*v)};
  if (t == "abort") return HandlerResult{HandlerResult::Kind::Abort, std::move(*v)};
  return fail(Error::handler("expected 'resume' or 'abort', got '" + std::string(t) + "'"));
}

Result<Value, Error> call_native(PyObject* func, const std::vector<Value>& args) {
  RecursionStep step(" while calling a Python native");
  if (!step.ok()) return fail(take_exception());
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return fail(take_exception());
  for (size_t i = 0; i < args.size(); ++i) {
    PyObject* item = value_to_py(args[i]);
    if (!item) return fail(take_exception());
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  PyRef result = PyRef::steal(PyObject_Call(func, tuple.get(), nullptr));
  if (!result) return fail(take_exception());
  auto v = py_to_value(result.get());
  if (!v) return fail(take_exception());
  return std::move(*v);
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

std::shared_ptr<const embed::HandlerCallback> python_handler(PyObject* callable) {
  auto f = std::make_shared<const Callable>(callable);
  return std::make_shared<const embed::HandlerCallback>(
      [f](std::string_view op, std::vector<Value> args) -> Result<HandlerResult, Error> {
        GilNest gil;
        return contained<HandlerResult>([&] { return call_handler(f->get(), op, args); });
      });
}

std::shared_ptr<const embed::NativeCallback> python_native(PyObject* callable) {
  auto f = std::make_shared<const Callable>(callable);
  return std::make_shared<const embed::NativeCallback>([f](std::vector<Value> args) -> Result<Value, Error> {
    GilNest gil;
    return contained<Value>([&] { return call_native(f->get(), args); });
  });
}

}  // namespace qv::py

#include "python/convert.hpp"

#include <string>
#include <utility>
#include <vector>

#include "python/keyword.hpp"
#include "reader/reader.hpp"
#include "python/py_build.hpp"
#include "python/py_ref.hpp"

namespace qv::py {
namespace {

using embed::Value;

std::optional<int64_t> as_i64(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<int64_t>(v);
}

// UTF-8 of a str whose lone surrogates (which UTF-8 cannot hold) become U+FFFD.
std::optional<std::string> utf8_replacing(PyObject* s) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) return std::string(p, static_cast<size_t>(n));
  PyErr_Clear();
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
  if (!bytes) return std::nullopt;
  std::string_view raw(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // A surrogate encodes as ED A0..BF xx.
    if (static_cast<unsigned char>(raw[i]) == 0xED && i + 2 < raw.size() &&
        (static_cast<unsigned char>(raw[i + 1]) & 0xE0) == 0xA0) {
      out += "\xEF\xBF\xBD";
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The item at i, borrowed, or nullptr past the end.
PyObject* list_item(PyObject* l, Py_ssize_t i) { return i < PyList_GET_SIZE(l) ? PyList_GET_ITEM(l, i) : nullptr; }
PyObject* tuple_item(PyObject* t, Py_ssize_t i) { return i < PyTuple_GET_SIZE(t) ? PyTuple_GET_ITEM(t, i) : nullptr; }

class ToValue {
 public:
  std::optional<Value> convert(PyObject* o) {
    if (o == Py_None) return Value::nil();
    if (PyBool_Check(o)) return Value::boolean(o == Py_True);
    if (PyLong_Check(o)) {
      auto i = as_i64(o);
      if (!i) return std::nullopt;
      return Value::integer(*i);
    }
    if (PyFloat_Check(o)) return Value::floating(PyFloat_AsDouble(o));
    if (PyUnicode_Check(o)) {
      Py_ssize_t n = 0;
      const char* p = PyUnicode_AsUTF8AndSize(o, &n);
      if (!p) return std::nullopt;
      return Value::string(SharedString(std::string_view(p, static_cast<size_t>(n))));
    }
    if (auto name = keyword_name(o)) return Value::keyword(SharedString(*name));
    if (PyList_Check(o)) return sequence(o, list_item);
    if (PyTuple_Check(o)) return sequence(o, tuple_item);
    if (PyDict_Check(o)) return dict(o);
    if (PyAnySet_Check(o)) return set(o);
    if (auto r = fraction(o)) return r;
    if (PyErr_Occurred()) return std::nullopt;
    return str_of(o);
  }

 private:
  // A list's length can change while its items convert (str() runs Python
  // code), so each index is checked against the current length and each
  // item held while it converts.
  template <class ItemAt>
  std::optional<Value> sequence(PyObject* o, ItemAt item_at) {
    Level level(depth_, " while converting a Python object");
    if (!level.ok()) return std::nullopt;
    Value::Vec items;
    for (Py_ssize_t i = 0;; ++i) {
      PyRef item = PyRef::borrow(item_at(o, i));
      if (!item) break;
      auto v = convert(item.get());
      if (!v) return std::nullopt;
      items.push_back_inplace(std::move(*v));
    }
    return Value::vector(std::move(items));
  }

  std::optional<Value> dict(PyObject* o) {
    Level level(depth_, " while converting a Python object");
    if (!level.ok()) return std::nullopt;
    Value::Map m;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      PyRef key = PyRef::borrow(k), val = PyRef::borrow(v);  // held while Python code may run
      auto ck = convert(key.get());
      if (!ck) return std::nullopt;
      auto cv = convert(val.get());
      if (!cv) return std::nullopt;
      m.insert_inplace(std::move(*ck), std::move(*cv));
    }
    return Value::map(std::move(m));
  }

  std::optional<Value> set(PyObject* o) {
    Level level(depth_, " while converting a Python object");
    if (!level.ok()) return std::nullopt;
    PyRef it = PyRef::steal(PyObject_GetIter(o));
    if (!it) return std::nullopt;
    Value::Set s;
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
      auto v = convert(item.get());
      if (!v) return std::nullopt;
      s.insert_inplace(std::move(*v));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return Value::set(std::move(s));
  }

  // Nothing and no error when the object is no Fraction (or fractions cannot
  // be had); nothing with the error pending when its fields do not fit. A
  // subclass may answer anything for its fields, so the ratio is checked and
  // reduced like one the reader makes: ZeroDivisionError for a zero
  // denominator, the sign moved to the numerator, lowest terms.
  std::optional<Value> fraction(PyObject* o) {
    PyRef cls = module_attr("fractions", "Fraction");
    int is = cls ? PyObject_IsInstance(o, cls.get()) : -1;
    if (is != 1) {
      PyErr_Clear();
      return std::nullopt;
    }
    PyRef numer = PyRef::steal(PyObject_GetAttrString(o, "numerator"));
    std::optional<int64_t> n = numer ? as_i64(numer.get()) : std::nullopt;
    if (!n) return std::nullopt;
    PyRef denom = PyRef::steal(PyObject_GetAttrString(o, "denominator"));
    std::optional<int64_t> d = denom ? as_i64(denom.get()) : std::nullopt;
    if (!d) return std::nullopt;
    if (*d == 0) {
      PyErr_SetString(PyExc_ZeroDivisionError, "Division by zero");
      return std::nullopt;
    }
    auto r = reader::reduce_ratio(*n, *d);
    if (!r) {
      PyErr_SetString(PyExc_OverflowError, "ratio overflow");
      return std::nullopt;
    }
    return Value::ratio(r->numer, r->denom);
  }

  std::optional<Value> str_of(PyObject* o) {
    PyRef s = PyRef::steal(PyObject_Str(o));
    if (!s) return std::nullopt;
    auto text = utf8_replacing(s.get());
    if (!text) return std::nullopt;
    return Value::string(SharedString(*text));
  }

  uint32_t depth_ = 0;
};

class ToPython {
 public:
  PyObject* convert(const Value& v) {
    using Kind = Value::Kind;
    switch (v.kind()) {
      case Kind::Nil: Py_RETURN_NONE;
      case Kind::Bool: return PyBool_FromLong(v.as_bool());
      case Kind::Int: return PyLong_FromLongLong(v.as_int());
      case Kind::Float: return PyFloat_FromDouble(v.as_float());
      case Kind::Ratio: return b_.ratio(v.as_ratio().numer, v.as_ratio().denom);
      case Kind::String:
      case Kind::Symbol: return PyBuild::text(v.text());
      case Kind::Opaque: return PyBuild::text(v.opaque_name());
      case Kind::Keyword: return PyBuild::keyword(v.text());
      case Kind::List:
      case Kind::Vector: {
        auto it = v.items().begin();
        return b_.list(v.items().size(), [&](size_t) { return convert(*it++); });
      }
      case Kind::Map: {
        auto it = v.as_map().begin();
        return b_.dict(v.as_map().size(), [&](size_t, PyRef& k, PyRef& x) {
          const auto& [key, val] = *it++;
          k = PyRef::steal(convert(key));
          if (!k) return false;
          x = PyRef::steal(convert(val));
          return static_cast<bool>(x);
        });
      }
      case Kind::Set: {
        auto it = v.as_set().begin();
        return b_.frozenset(v.as_set().size(), [&](size_t) { return convert(*it++); });
      }
      case Kind::Regex: return PyBuild::regex(v.as_regex()->pattern());
    }
    Py_RETURN_NONE;
  }

 private:
  PyBuild b_;
};

}  // namespace

std::optional<embed::Value> py_to_value(PyObject* obj) { return ToValue().convert(obj); }

PyObject* value_to_py(const embed::Value& v) { return ToPython().convert(v); }

}  // namespace qv::py

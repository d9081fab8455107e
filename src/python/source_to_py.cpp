#include "python/source_to_py.hpp"

#include "python/py_build.hpp"

namespace qv::py {
namespace {

class SourceToPy {
 public:
  // Spans are dropped at every level; symbols and keywords keep their name
  // part only. The reader bounds how deep its forms nest.
  PyObject* convert(const qv::Value& form) {
    const qv::Value& v = form.strip_meta();
    switch (v.tag()) {
      case ValueTag::Nil: Py_RETURN_NONE;
      case ValueTag::Bool: return PyBool_FromLong(*v.as_bool());
      case ValueTag::Int: return PyLong_FromLongLong(*v.as_int());
      case ValueTag::Float: return PyFloat_FromDouble(*v.as_float());
      case ValueTag::Ratio: return b_.ratio(v.as_ratio()->numer, v.as_ratio()->denom);
      case ValueTag::String: return PyBuild::text(*v.as_string());
      case ValueTag::Symbol: return PyBuild::text(v.as_symbol()->name);
      case ValueTag::Keyword: return PyBuild::keyword(v.as_keyword()->name);
      case ValueTag::List: return seq(v.as_list()->iter());
      case ValueTag::Vector: return seq(*v.as_vector());
      case ValueTag::Map: {
        auto it = v.as_map()->begin();
        return b_.dict(v.as_map()->size(), [&](size_t, PyRef& k, PyRef& x) {
          const auto& [key, val] = *it++;
          k = PyRef::steal(convert(key));
          if (!k) return false;
          x = PyRef::steal(convert(val));
          return static_cast<bool>(x);
        });
      }
      case ValueTag::Set: {
        auto it = v.as_set()->begin();
        return b_.frozenset(v.as_set()->size(), [&](size_t) { return convert(*it++); });
      }
      case ValueTag::Regex: return PyBuild::regex((*v.as_regex())->pattern());
      case ValueTag::NativeFn:
      case ValueTag::Optic:
      case ValueTag::Effect:
      case ValueTag::Atom:
      case ValueTag::Meta: return PyBuild::text(v.type_name());
    }
    Py_RETURN_NONE;
  }

 private:
  PyObject* seq(const PVector<qv::Value>& items) {
    auto it = items.begin();
    return b_.list(items.size(), [&](size_t) { return convert(*it++); });
  }

  PyBuild b_;
};

}  // namespace

PyObject* source_to_py(const qv::Value& form) { return SourceToPy().convert(form); }

}  // namespace qv::py

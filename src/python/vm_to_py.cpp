#include "python/vm_to_py.hpp"

#include <string>

#include "python/py_build.hpp"

namespace qv::py {
namespace {

class VmToPy {
 public:
  explicit VmToPy(const VM& vm) : vm_(vm) {}

  PyObject* convert(VMValue v) {
    switch (v.tag()) {
      case VTag::Nil: Py_RETURN_NONE;
      case VTag::Bool: return PyBool_FromLong(v.b());
      case VTag::Int: return PyLong_FromLongLong(v.i());
      case VTag::Float: return PyFloat_FromDouble(v.f());
      case VTag::Ratio: return b_.ratio(v.numer(), v.denom());
      case VTag::Symbol: return PyBuild::text(vm_.interner.text(v.id()));
      case VTag::Keyword: return PyBuild::keyword(vm_.interner.text(v.id()));
      case VTag::NativeFn: return PyBuild::text("native-fn");
      case VTag::HeapRef: break;
    }
    const HeapObject* obj = vm_.heap.get(v.key());
    if (!obj) Py_RETURN_NONE;  // a freed object
    return object(*obj);
  }

 private:
  PyObject* object(const HeapObject& obj) {
    switch (kind_of(obj)) {
      case HeapKind::String: return PyBuild::text(std::get<StringObj>(obj).text);
      case HeapKind::Seq: {
        const VVec& data = std::get<SeqData>(obj).data;
        auto it = data.begin();
        return b_.list(data.size(), [&](size_t) { return convert(*it++); });
      }
      case HeapKind::Set: {
        const VSet& set = std::get<SetObj>(obj).set;
        auto it = set.begin();
        return b_.frozenset(set.size(), [&](size_t) { return convert(*it++); });
      }
      case HeapKind::Map: {
        const VMap& map = std::get<MapObj>(obj).map;
        auto it = map.begin();
        return b_.dict(map.size(), [&](size_t, PyRef& k, PyRef& x) {
          const auto& [key, val] = *it++;
          k = PyRef::steal(convert(key));
          if (!k) return false;
          x = PyRef::steal(convert(val));
          return static_cast<bool>(x);
        });
      }
      case HeapKind::Closure:
      case HeapKind::ClosureTemplate: return PyBuild::text("closure");
      case HeapKind::Continuation: return PyBuild::text("continuation");
      case HeapKind::Atom: return PyBuild::text("atom");
      case HeapKind::Optic: return PyBuild::text("optic");
      case HeapKind::KeyBox: return PyBuild::text("keybox");
      case HeapKind::Regex: return b_.regex(std::get<RegexObj>(obj).regex->pattern());
      case HeapKind::Effect: return PyBuild::text("effect");
      case HeapKind::Variant:
        return PyBuild::text("variant(tag=" + std::to_string(std::get<VariantInstance>(obj).tag) + ")");
    }
    Py_RETURN_NONE;
  }

  const VM& vm_;
  PyBuild b_;
};

}  // namespace

PyObject* runtime_to_py(const VM& vm, VMValue v) { return VmToPy(vm).convert(v); }

}  // namespace qv::py

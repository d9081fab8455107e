#include "python/vm_to_py.hpp"

#include <string>
#include <utility>
#include <vector>

#include "python/compact_stream.hpp"
#include "python/pickle_load.hpp"
#include "python/pickle_stream.hpp"
#include "python/py_build.hpp"
#include "python/py_ref.hpp"
#include "python/pypy_side.hpp"
#include "python/release_later.hpp"
#include "python/signals.hpp"

namespace qv::py {
namespace {

class VmToPy {
 public:
  VmToPy(const VM& vm, StepBudget* budget) : vm_(vm), budget_(budget) {}

  PyObject* convert(VMValue v) {
    // A signal handler that raised stops the conversion (SignalBudget).
    if (!pay(budget_)) return nullptr;
    switch (v.tag()) {
      case VTag::Nil: Py_RETURN_NONE;
      case VTag::Bool: return PyBool_FromLong(v.b());
      case VTag::Int: return PyLong_FromLongLong(v.i());
      case VTag::Float: return b_.floating(v.f());
      case VTag::Ratio: return b_.ratio(v.numer(), v.denom());
      case VTag::Symbol: return PyBuild::text(vm_.interner.text(v.id()));
      case VTag::Keyword: return keyword(v.id());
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
        return b_.frozenset(set.size(), [&](size_t) { return convert(*it++); }, budget_);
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

  // A keyword met again in the result is the object made for it the first
  // time (equal keywords are interchangeable): the objects made last are
  // kept in a table indexed by the keyword's number, each slot holding the
  // last one whose number falls there.
  PyObject* keyword(uint32_t id) {
    if (keywords_.empty()) keywords_.resize(kKeywordSlots);
    KeywordSlot& slot = keywords_[id % kKeywordSlots];
    if (!slot.made || slot.id != id) {
      PyRef made = PyRef::steal(PyBuild::keyword(vm_.interner.text(id)));
      if (!made) return nullptr;
      slot = {id, std::move(made)};
    }
    return PyRef(slot.made).release();
  }

  struct KeywordSlot {
    uint32_t id = 0;
    PyRef made;
  };
  static constexpr size_t kKeywordSlots = 1024;

  const VM& vm_;
  StepBudget* budget_;
  PyBuild b_;
  std::vector<KeywordSlot> keywords_;
};

#ifdef PYPY_VERSION
// Under PyPy a C form is made and kept for every object built through the C
// API, which costs more than the object itself: a result of more than
// kPickleValues values is built by the pickle module's own loader instead,
// from a pickle of it (see PickleStream), and only the result itself gets a
// C form. The loader runs as Python code, so signal handlers run meanwhile.
constexpr uint64_t kPickleValues = 512;

template <class T>
PyRef bytes_of(const T* data, size_t n) {
  return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                                static_cast<Py_ssize_t>(n * sizeof(T))));
}

// A large result holding keywords is built by the Python loader from its
// compact form (see CompactStream): the keywords are then made by Python
// code, each once. Nothing, with no error, when the form does not take the
// value or it is small; nullptr with the error pending when the budget
// stopped it or the loader failed.
std::optional<PyObject*> by_compact(const VM& vm, VMValue v, StepBudget* budget) {
  if (!v.is_heap()) return std::nullopt;
  auto form = CompactStream::of_runtime(vm, v, budget);
  if (!form) {
    if (form.error() == CompactStream::Failure::Stopped) return nullptr;
    return std::nullopt;
  }
  if (form->values <= kPickleValues) return std::nullopt;
  PyObject* load = pypy_side::compact_loader();
  if (!load) return nullptr;
  const CompactStream::Form& f = *form;
  PyRef parts[] = {
      bytes_of(f.tags.data(), f.tags.size()),
      bytes_of(f.ints.data(), f.ints.size()),
      bytes_of(f.floats.data(), f.floats.size()),
      bytes_of(f.texts.utf8.data(), f.texts.utf8.size()),
      bytes_of(f.texts.ends.data(), f.texts.ends.size()),
      bytes_of(f.names.utf8.data(), f.names.utf8.size()),
      bytes_of(f.names.ends.data(), f.names.ends.size()),
      bytes_of(f.hashes.data(), f.hashes.size()),
      bytes_of(f.places.data(), f.places.size()),
      PyRef::steal(PyLong_FromLongLong(f.table_size)),
      bytes_of(f.kws.data(), f.kws.size()),
      PyRef::steal(PyUnicode_FromStringAndSize(f.code.data(), static_cast<Py_ssize_t>(f.code.size()))),
  };
  form = fail(CompactStream::Failure::NotTaken);  // the form's memory goes before the load
  for (const PyRef& p : parts)
    if (!p) return nullptr;
  return PyObject_CallFunctionObjArgs(load, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(),
                                      parts[4].get(), parts[5].get(), parts[6].get(), parts[7].get(),
                                      parts[8].get(), parts[9].get(), parts[10].get(), parts[11].get(), nullptr);
}

// The pickled form of a collection; nothing, with no error, when it is
// small or nested too deeply (the object-by-object build answers those, the
// second with RecursionError); nullptr with the error pending when the
// budget stopped it or the loader failed.
std::optional<PyObject*> by_pickle(const VM& vm, VMValue v, StepBudget* budget) {
  if (!v.is_heap()) return std::nullopt;
  auto pickle = PickleStream::of_runtime(vm, v, budget);
  if (!pickle) {
    if (pickle.error() == PickleStream::Failure::Stopped) return nullptr;
    return std::nullopt;
  }
  if (pickle->values <= kPickleValues) return std::nullopt;
  return load_pickle(std::move(*pickle));
}
#endif

}  // namespace

PyObject* runtime_to_py(const VM& vm, VMValue v) {
  SignalBudget budget;
  // What an earlier stopped conversion left goes first.
  if (!release_pending(budget)) return nullptr;
#ifdef PYPY_VERSION
  if (auto built = by_compact(vm, v, &budget)) return *built;
  if (auto built = by_pickle(vm, v, &budget)) return *built;
#endif
  return VmToPy(vm, &budget).convert(v);
}

}  // namespace qv::py

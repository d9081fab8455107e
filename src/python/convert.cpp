#include "python/convert.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/large_allocator.hpp"
#include "embed/vm_convert.hpp"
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
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return std::nullopt;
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

// The item at i of a list or tuple as its C form holds it (borrowed), i
// within its length; nullptr with the error pending when it cannot be had.
// PyPy makes the item's C form here, which may run the item's code and fail,
// and gives an instance of a tuple subclass that overrides __iter__ a C form
// without its items: that raises TypeError naming the container's type.
PyObject* missing_item(PyObject* container) {
  if (!PyErr_Occurred())
    PyErr_Format(PyExc_TypeError, "an item of a %.200s could not be read", Py_TYPE(container)->tp_name);
  return nullptr;
}

PyObject* list_item(PyObject* l, Py_ssize_t i) {
  PyObject* item = PyList_GET_ITEM(l, i);
  return item ? item : missing_item(l);
}

PyObject* tuple_item(PyObject* t, Py_ssize_t i) {
  PyObject* item = PyTuple_GET_ITEM(t, i);
  return item ? item : missing_item(t);
}

// Raises the RuntimeError of a container whose size changed while it was
// converted, worded as Python's own iterators word it.
std::nullopt_t changed_size(const char* what) {
  PyErr_Format(PyExc_RuntimeError, "%s changed size during iteration", what);
  return std::nullopt;
}

// The key-value pairs that a dict (or an instance of a subclass) stores, in
// its order, read without calling any method that a subclass overrides, and
// its stored size. Each pair is held by the caller while it converts: the
// conversion may run Python code that changes the dict.
class DictItems {
 public:
  explicit DictItems(PyObject* d) : d_(d) {}
  enum class Step : uint8_t { Pair, End, Failed };
#ifdef PYPY_VERSION
  // PyPy's PyDict_Next looks each key up again through the object (an
  // overridden __getitem__ included) and cannot report a failure; the pairs
  // are taken at once, as dict.items() of the object, instead.
  bool start() {
    PyRef view = call_dict_method("items");
    // Listed from the view's iterator: list() of the view itself would ask
    // the object for its length.
    PyRef it = PyRef::steal(view ? PyObject_GetIter(view.get()) : nullptr);
    if (it) items_ = PyRef::steal(PySequence_List(it.get()));
    return static_cast<bool>(items_);
  }
  Step next(PyRef& key, PyRef& value) {
    if (i_ >= PyList_GET_SIZE(items_.get())) return Step::End;
    PyObject* pair = list_item(items_.get(), i_++);  // borrowed, held by items_
    if (!pair) return Step::Failed;
    key = PyRef::borrow(PyTuple_GET_ITEM(pair, 0));
    value = PyRef::borrow(PyTuple_GET_ITEM(pair, 1));
    return Step::Pair;
  }
  // -1 with the error pending on failure. PyDict_Size would call an
  // overridden __len__ (a dict itself has none).
  Py_ssize_t size() const {
    if (PyDict_CheckExact(d_)) return PyDict_Size(d_);
    PyRef n = call_dict_method("__len__");
    return n ? PyLong_AsSsize_t(n.get()) : -1;
  }

 private:
  // dict's own method called on the object (an argument given by a format
  // string would be unpacked as a sequence of arguments, through __len__).
  PyRef call_dict_method(const char* name) const {
    PyRef method = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), name));
    if (!method) return {};
    return PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), d_, nullptr));
  }
  PyRef items_;
  Py_ssize_t i_ = 0;
#else
  bool start() { return true; }
  Step next(PyRef& key, PyRef& value) {
    PyObject *k, *v;
    if (!PyDict_Next(d_, &pos_, &k, &v)) return Step::End;
    key = PyRef::borrow(k);
    value = PyRef::borrow(v);
    return Step::Pair;
  }
  Py_ssize_t size() const { return PyDict_GET_SIZE(d_); }

 private:
  Py_ssize_t pos_ = 0;
#endif
  PyObject* d_;
};

// The rules of py_to_value, written once for two sinks: the embedding's
// Value (ValueSink) and a machine's own values (MachineSink). A sink gives
// the scalars, a string key (a map key or set element that is a str), a key
// made canonical, and builders for vectors, maps and sets.
template <class Sink>
class FromPython {
 public:
  using V = typename Sink::V;
  FromPython(Sink& sink, StepBudget* budget) : out_(sink), budget_(budget) {}

  std::optional<V> convert(PyObject* o) {
    // A signal handler that raised stops the conversion (SignalBudget).
    if (!pay(budget_)) return std::nullopt;
    if (o == Py_None) return out_.nil();
    if (PyBool_Check(o)) return out_.boolean(o == Py_True);
    if (PyLong_Check(o)) {
      auto i = as_i64(o);
      if (!i) return std::nullopt;
      return out_.integer(*i);
    }
    if (PyFloat_Check(o)) {
      // The stored value, a subclass's included: PyFloat_AsDouble would
      // call a subclass's __float__ under PyPy.
      double d = PyFloat_AS_DOUBLE(o);
      if (in_key_ != 0 && std::isnan(d)) nan_in_key_ = true;
      return out_.floating(d);
    }
    if (PyUnicode_Check(o)) {
      auto text = utf8_of(o);
      if (!text) return std::nullopt;
      return out_.string(*text);
    }
    if (auto kw = keyword_ref(o)) {
      uint32_t no_hint = 0;
      return out_.keyword(kw->name, kw->number_hint ? *kw->number_hint : no_hint);
    }
    if (PyList_Check(o)) return list(o);
    if (PyTuple_Check(o)) return tuple(o);
    if (PyDict_Check(o)) return dict(o);
    if (PyAnySet_Check(o)) return set(o);
    if (auto r = fraction(o)) return r;
    if (PyErr_Occurred()) return std::nullopt;
    return str_of(o);
  }

 private:
  static std::optional<std::string_view> utf8_of(PyObject* o) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) return std::nullopt;
    return std::string_view(p, static_cast<size_t>(n));
  }

  // A map key or set element: as any value, made canonical.
  std::optional<V> key(PyObject* o) {
    if (!PyUnicode_CheckExact(o)) {
      ++in_key_;
      auto v = convert(o);
      --in_key_;
      if (!v) return std::nullopt;
      return out_.key(std::move(*v));
    }
    if (!pay(budget_)) return std::nullopt;
    auto text = utf8_of(o);
    if (!text) return std::nullopt;
    return out_.string_key(*text);
  }

  // A list's items are read by index, each held while it converts; the
  // conversion may run Python code (str()) that changes the list, which
  // fails once its length differs from the one it started with.
  std::optional<V> list(PyObject* o) {
    Level level(depth_, kWhere);
    if (!level.ok()) return std::nullopt;
    const Py_ssize_t n = PyList_GET_SIZE(o);
    auto items = out_.vector();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = PyRef::borrow(list_item(o, i));
      if (!item) return std::nullopt;
      auto v = convert(item.get());
      if (!v) return std::nullopt;
      if (PyList_GET_SIZE(o) != n) return changed_size("list");
      items.add(std::move(*v));
    }
    return items.finish();
  }

  std::optional<V> tuple(PyObject* o) {
#ifdef PYPY_VERSION
    // PyPy sizes a tuple subclass's C form by its __len__: when that lies,
    // the stored items are read through tuple's own iterator instead.
    if (!PyTuple_CheckExact(o)) {
      PyRef stored = stored_tuple_items(o);
      if (!stored) return std::nullopt;
      if (PyList_GET_SIZE(stored.get()) != PyTuple_GET_SIZE(o)) return list(stored.get());
    }
#endif
    Level level(depth_, kWhere);
    if (!level.ok()) return std::nullopt;
    auto items = out_.vector();
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(o); i < n; ++i) {
      PyObject* item = tuple_item(o, i);  // held by the tuple, which cannot change
      if (!item) return std::nullopt;
      auto v = convert(item);
      if (!v) return std::nullopt;
      items.add(std::move(*v));
    }
    return items.finish();
  }

#ifdef PYPY_VERSION
  // A list of the items a tuple (or an instance of a subclass) stores, read
  // without calling any method a subclass overrides.
  static PyRef stored_tuple_items(PyObject* o) {
    PyRef iter = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyTuple_Type), "__iter__"));
    PyRef it = PyRef::steal(iter ? PyObject_CallFunctionObjArgs(iter.get(), o, nullptr) : nullptr);
    return PyRef::steal(it ? PySequence_List(it.get()) : nullptr);
  }
#endif

  // The stored pairs in order (see DictItems); a dict whose size changes
  // while they convert fails. Each key is converted before its value, and
  // a later key equal to an earlier one replaces that entry.
  std::optional<V> dict(PyObject* o) {
    Level level(depth_, kWhere);
    if (!level.ok()) return std::nullopt;
    DictItems pairs(o);
    const Py_ssize_t n = pairs.size();
    if (n < 0 || !pairs.start()) return std::nullopt;
    auto m = out_.map(static_cast<size_t>(n));
    PyRef k, val;
    for (;;) {
      auto step = pairs.next(k, val);
      if (step == DictItems::Step::Failed) return std::nullopt;
      if (step == DictItems::Step::End) break;
      auto ck = key(k.get());
      if (!ck) return std::nullopt;
      auto cv = convert(val.get());
      if (!cv) return std::nullopt;
      Py_ssize_t now = pairs.size();
      if (now < 0) return std::nullopt;
      if (now != n) return changed_size("dictionary");
      m.add(std::move(*ck), std::move(*cv));
    }
    return m.finish();
  }

  std::optional<V> set(PyObject* o) {
    Level level(depth_, kWhere);
    if (!level.ok()) return std::nullopt;
    PyRef it = PyRef::steal(PyObject_GetIter(o));
    if (!it) return std::nullopt;
    // The size of a subclass is not asked for: PyPy's would call its
    // __len__, which may answer anything or raise.
    auto s = out_.set(PyAnySet_CheckExact(o) ? static_cast<size_t>(std::max<Py_ssize_t>(PySet_Size(o), 0)) : 0);
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
      auto v = key(item.get());
      if (!v) return std::nullopt;
      s.add(std::move(*v));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return s.finish();
  }

  // Nothing and no error when the object is no Fraction (or fractions cannot
  // be had for an Exception); nothing with the error pending when its fields
  // do not fit or the check raised what is no Exception. A
  // subclass may answer anything for its fields, so the ratio is checked and
  // reduced like one the reader makes: ZeroDivisionError for a zero
  // denominator, the sign moved to the numerator, lowest terms.
  std::optional<V> fraction(PyObject* o) {
    PyRef cls = module_attr("fractions", "Fraction");
    int is = cls ? PyObject_IsInstance(o, cls.get()) : -1;
    if (is != 1) {
      // Only an Exception is discarded here; KeyboardInterrupt, SystemExit
      // and the like, raised by the import or the instance check (which may
      // run the object's code), pass on.
      if (is < 0 && PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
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
    return out_.ratio(r->numer, r->denom);
  }

  std::optional<V> str_of(PyObject* o) {
    PyRef s = PyRef::steal(PyObject_Str(o));
    if (!s) return std::nullopt;
    auto text = utf8_replacing(s.get());
    if (!text) return std::nullopt;
    return out_.string(*text);
  }

  static constexpr const char* kWhere = " while converting a Python object";
  Sink& out_;
  StepBudget* budget_;
  uint32_t depth_ = 0;
  uint32_t in_key_ = 0;  // levels of map keys and set elements entered
  bool nan_in_key_ = false;

 public:
  // Whether a map key or set element held a NaN: the Value's maps and sets
  // merge NaNs of one bit pattern, which the machine's keys never equal.
  bool nan_in_key() const { return nan_in_key_; }
};

// The embedding's Value.
struct ValueSink {
  using V = Value;
  static V nil() { return Value::nil(); }
  static V boolean(bool b) { return Value::boolean(b); }
  static V integer(int64_t i) { return Value::integer(i); }
  static V floating(double d) { return Value::floating(d); }
  static V ratio(int64_t n, int64_t d) { return Value::ratio(n, d); }
  static V string(std::string_view s) { return Value::string(SharedString(s)); }
  static V string_key(std::string_view s) { return string(s); }
  static V keyword(std::string_view name, uint32_t&) { return Value::keyword(SharedString(name)); }
  static V key(V v) { return v; }

  struct Items {
    Value::Vec items;
    void add(V v) { items.push_back_inplace(std::move(v)); }
    V finish() { return Value::vector(std::move(items)); }
  };
  struct Entries {
    Value::Map m;
    void add(V k, V v) { m.insert_inplace(std::move(k), std::move(v)); }
    V finish() { return Value::map(std::move(m)); }
  };
  struct Elements {
    Value::Set s;
    void add(V v) { s.insert_inplace(std::move(v)); }
    V finish() { return Value::set(std::move(s)); }
  };
  static Items vector() { return {}; }
  static Entries map(size_t) { return {}; }
  static Elements set(size_t) { return {}; }
};

// The machine's own values, equal to what placing the Value would make:
// strings as new string objects, keywords interned, map keys and set
// elements canonical (hash-consed). Vectors, maps and sets are stored as
// plain objects, as the machine's own builders store theirs: the machine
// hash-conses a collection when it becomes a key, and hashes it when it is
// first needed, so nothing is hashed or looked up in the intern tables for
// the values that are never keys. The caller holds collection off for the
// whole conversion. Maps and sets are the conversion's own until stored,
// so entries go in place.
struct MachineSink {
  using V = VMValue;
  VM& vm;
  StepBudget* budget;

  // What filling a map or set pays: a step an entry.
  static auto entry_payer(StepBudget* budget) {
    return [payer = CountingPayer(budget)](size_t entries) mutable { return payer.steps(entries); };
  }

  static V nil() { return VMValue::nil(); }
  static V boolean(bool b) { return VMValue::boolean(b); }
  static V integer(int64_t i) { return VMValue::integer(i); }
  static V floating(double d) { return VMValue::floating(d); }
  static V ratio(int64_t n, int64_t d) { return VMValue::ratio(n, d); }
  V string(std::string_view s) { return vm.alloc_string(s); }
  // Straight into the intern table: a plain string first would be garbage.
  V string_key(std::string_view s) { return VMValue::heap(vm.heap.intern_string(SharedString(s))); }
  // A keyword object keeps the number it was interned as: met again (in
  // this or a later conversion into the same engine) it is taken once its
  // text is checked, with no lookup in the interner's index. A number
  // another engine gave, past this interner's, is no number of it: its text
  // reads as empty, which the empty name would take for its own.
  V keyword(std::string_view name, uint32_t& hint) {
    if (!vm.interner.contains(hint) || vm.interner.text(hint) != name) hint = vm.interner.intern(name);
    return VMValue::keyword(hint);
  }
  V key(V v) { return vm.canonicalize_key(v); }

  struct Items {
    VM& vm;
    VVec items;
    void add(V v) { items.push_back_inplace(v); }
    std::optional<V> finish() { return VMValue::heap(vm.heap.alloc_no_gc(SeqData{std::move(items), SeqKind::Vector})); }
  };
  // Entries and elements are gathered, then the trie is filled at once,
  // each node made once, paying a step an entry (collection is held off,
  // so the gathered values need no rooting); nothing when the budget stops
  // the fill.
  struct Entries {
    VM& vm;
    StepBudget* budget;
    VMap m;
    std::vector<VMap::value_type, LargeAllocator<VMap::value_type>> gathered;
    void add(V k, V v) { gathered.emplace_back(k, v); }
    std::optional<V> finish() {
      if (!m.fill_paying(
              gathered.size(), [&](size_t i) -> const VMValue& { return gathered[i].first; },
              [&](size_t i) { return gathered[i]; },
              [&](size_t i) { return !gathered[i].first.is_heap() && !gathered[i].second.is_heap(); },
              entry_payer(budget)))
        return std::nullopt;
      return VMValue::heap(vm.heap.alloc_no_gc(MapObj{std::move(m)}));
    }
  };
  struct Elements {
    VM& vm;
    StepBudget* budget;
    VSet s;
    std::vector<VMValue, LargeAllocator<VMValue>> gathered;
    void add(V v) { gathered.push_back(v); }
    std::optional<V> finish() {
      if (!s.fill_paying(gathered, [&](size_t i) { return !gathered[i].is_heap(); }, entry_payer(budget)))
        return std::nullopt;
      return VMValue::heap(vm.heap.alloc_no_gc(SetObj{std::move(s)}));
    }
  };
  Items vector() { return {vm, VVec()}; }
  // A size the host gives is a hint only (a subclass's __len__ may answer
  // anything): at most kReserved entries are reserved from it, growth
  // takes the rest as the entries come.
  static constexpr size_t kReserved = size_t{1} << 16;
  static size_t reserved(size_t expected) { return std::min(expected, kReserved); }
  // A map or set of about `expected` entries (0: unknown).
  Entries map(size_t expected) {
    Entries m{vm, budget, vm.heap.empty_map(), {}};
    m.gathered.reserve(reserved(expected));
    return m;
  }
  Elements set(size_t expected) {
    Elements s{vm, budget, vm.heap.empty_set(), {}};
    s.gathered.reserve(reserved(expected));
    return s;
  }
};

#ifdef PYPY_VERSION
// Under PyPy every object that the C API hands out gets a C form, kept as
// long as the object lives: reading a large container item by item costs
// more memory than its data. marshal.dumps, which PyPy runs natively, takes
// exactly the kinds that the first rules of py_to_value take (None, bool,
// int, float, str, list, tuple, dict, set and frozenset, and refuses their
// subclasses and any other object), and writes them in the order those
// rules visit them; MarshalIn reads its bytes straight into the machine.
// Anything it cannot give exactly as the object-by-object conversion does
// (an int beyond 64 bits, a str with lone surrogates, a NaN in a key, a kind
// it does not read, deep nesting) answers Fallback, and the caller converts
// object by object, which raises the error that belongs to it.
class MarshalIn {
 public:
  enum class Outcome : uint8_t { Done, Stopped, Fallback };

  // With `fresh`, a bytes object stands for a keyword: the number this
  // interner last gave it (4 bytes, little-endian; 0 for none known), then
  // its name (the chunk was written with each Keyword so replaced; see
  // marshal_chunks_function); the number given each keyword that came with
  // none is appended to `fresh`, in the order read. Without, a bytes object
  // is refused.
  MarshalIn(std::string_view bytes, MachineSink& sink, StepBudget* budget, std::vector<uint32_t>* fresh)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), out_(sink), budget_(budget), fresh_(fresh) {}

  // A chunk of a large container: a list whose items go to add(key, value)
  // one by one; with `pairs` each item is a 2-tuple, read as a key and a
  // value, otherwise the item is read as a key (`keys`) or a value, and the
  // second argument is nil.
  template <class Add>
  Outcome read_chunk(bool pairs, bool keys, Add add) {
    auto n = opening('[');
    if (!n) return Outcome::Fallback;
    for (uint32_t i = 0; i < *n; ++i) {
      std::optional<VMValue> k, v;
      if (!pairs) {
        k = value(keys);
        v = VMValue::nil();
      } else if (opening('(') == 2u) {
        k = value(true);
        if (k) v = value(false);
      }
      if (!k || !v) return stopped_ ? Outcome::Stopped : Outcome::Fallback;
      add(*k, *v);
    }
    return p_ == end_ ? Outcome::Done : Outcome::Fallback;
  }

 private:
  static constexpr unsigned char kFlagRef = 0x80;

  // The length of a list ('[') or tuple ('(', or the short form ')') that
  // starts here; its reference slot, if flagged, stays empty.
  std::optional<uint32_t> opening(char kind) {
    auto code = u8();
    if (!code) return std::nullopt;
    if (*code & kFlagRef) refs_.push_back(std::nullopt);
    char c = static_cast<char>(*code & ~kFlagRef);
    if (kind == '(' && c == ')') {
      auto n = u8();
      if (!n) return std::nullopt;
      return uint32_t{*n};
    }
    if (c != kind) return std::nullopt;
    return u32();
  }

  bool take(size_t n) const { return static_cast<size_t>(end_ - p_) >= n; }
  std::optional<uint32_t> u32() {
    if (!take(4)) return std::nullopt;
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(p_[i]);
    p_ += 4;
    return n;
  }
  std::optional<uint8_t> u8() {
    if (!take(1)) return std::nullopt;
    return static_cast<uint8_t>(*p_++);
  }
  std::optional<std::string_view> bytes(size_t n) {
    if (!take(n)) return std::nullopt;
    std::string_view s(p_, n);
    p_ += n;
    return s;
  }

  std::optional<VMValue> value(bool in_key) {
    if (!pay(budget_)) {
      stopped_ = true;
      return std::nullopt;
    }
    auto code = u8();
    if (!code) return std::nullopt;
    const bool flagged = (*code & kFlagRef) != 0;
    size_t slot = refs_.size();
    if (flagged) refs_.push_back(std::nullopt);
    auto v = payload(static_cast<char>(*code & ~kFlagRef), in_key);
    if (v && flagged) refs_[slot] = *v;
    return v;
  }

  // A str's text, refused when it holds an encoded surrogate (ED A0..BF),
  // which the object-by-object conversion refuses with its own error.
  std::optional<std::string_view> text(size_t n) {
    auto s = bytes(n);
    if (!s) return std::nullopt;
    for (size_t i = 0; i + 1 < s->size(); ++i)
      if (static_cast<unsigned char>((*s)[i]) == 0xED && (static_cast<unsigned char>((*s)[i + 1]) & 0xE0) == 0xA0)
        return std::nullopt;
    return s;
  }

  std::optional<VMValue> str(std::string_view s, bool in_key) {
    return in_key ? out_.string_key(s) : out_.string(s);
  }

  std::optional<VMValue> payload(char code, bool in_key) {
    switch (code) {
      case 'N': return out_.nil();
      case 'T': return out_.boolean(true);
      case 'F': return out_.boolean(false);
      case 'i': {
        auto n = u32();
        if (!n) return std::nullopt;
        return out_.integer(static_cast<int32_t>(*n));
      }
      case 'l': return big_int();
      case 'g': {
        auto b = bytes(8);
        if (!b) return std::nullopt;
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>((*b)[i]);
        double d = std::bit_cast<double>(bits);
        if (in_key && std::isnan(d)) return std::nullopt;
        return out_.floating(d);
      }
      case 'u': case 't': case 'a': case 'A': {
        auto n = u32();
        auto s = n ? text(*n) : std::nullopt;
        if (!s) return std::nullopt;
        return str(*s, in_key);
      }
      case 'z': case 'Z': {
        auto n = u8();
        auto s = n ? text(*n) : std::nullopt;
        if (!s) return std::nullopt;
        return str(*s, in_key);
      }
      case 's': {
        auto n = fresh_ ? u32() : std::nullopt;
        auto wire = n && *n >= 4 ? bytes(*n) : std::nullopt;
        if (!wire) return std::nullopt;
        uint32_t hint = 0;
        for (int i = 3; i >= 0; --i) hint = (hint << 8) | static_cast<unsigned char>((*wire)[static_cast<size_t>(i)]);
        const bool known = hint != 0;
        VMValue k = out_.keyword(wire->substr(4), hint);
        if (!known) fresh_->push_back(hint);
        return in_key ? out_.key(k) : k;
      }
      case 'r': {
        auto i = u32();
        if (!i || *i >= refs_.size() || !refs_[*i]) return std::nullopt;
        VMValue v = *refs_[*i];
        return in_key ? out_.key(v) : v;
      }
      case '(': case '[': {
        auto n = u32();
        if (!n) return std::nullopt;
        return items(*n, in_key);
      }
      case ')': {
        auto n = u8();
        if (!n) return std::nullopt;
        return items(*n, in_key);
      }
      case '{': return dict(in_key);
      case '<': case '>': {
        auto n = u32();
        if (!n) return std::nullopt;
        return set(*n, in_key);
      }
      default: return std::nullopt;
    }
  }

  // Fifteen-bit digits, least significant first; the count carries the sign.
  std::optional<VMValue> big_int() {
    auto count = u32();
    if (!count) return std::nullopt;
    int32_t n = static_cast<int32_t>(*count);
    bool negative = n < 0;
    uint32_t digits = negative ? static_cast<uint32_t>(-static_cast<int64_t>(n)) : static_cast<uint32_t>(n);
    if (digits > 5 || !take(2 * size_t{digits})) return std::nullopt;
    uint64_t mag = 0;
    for (uint32_t i = digits; i-- > 0;) {
      uint64_t d = static_cast<unsigned char>(p_[2 * i]) | (uint64_t{static_cast<unsigned char>(p_[2 * i + 1])} << 8);
      if (mag > (UINT64_MAX >> 15)) return std::nullopt;
      mag = (mag << 15) | d;
    }
    p_ += 2 * size_t{digits};
    const uint64_t limit = uint64_t{1} << 63;
    if (negative ? mag > limit : mag >= limit) return std::nullopt;
    return out_.integer(negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag));
  }

  bool enter() { return depth_ < embed::kMaxNesting && ++depth_ > 0; }

  // n values, read as keys when `keys`, into `builder`, one level deeper;
  // the collection made canonical when it is itself a key.
  template <class Builder>
  std::optional<VMValue> collection(Builder builder, uint32_t n, bool keys, bool in_key) {
    if (!enter()) return std::nullopt;
    for (uint32_t i = 0; i < n; ++i) {
      auto v = value(keys);
      if (!v) return std::nullopt;
      builder.add(*v);
    }
    --depth_;
    std::optional<VMValue> v = builder.finish();
    if (!v) {
      stopped_ = true;
      return std::nullopt;
    }
    return in_key ? out_.key(*v) : *v;
  }

  // A list's or tuple's items are keys when the sequence is one.
  std::optional<VMValue> items(uint32_t n, bool in_key) { return collection(out_.vector(), n, in_key, in_key); }
  std::optional<VMValue> set(uint32_t n, bool in_key) { return collection(out_.set(0), n, true, in_key); }

  std::optional<VMValue> dict(bool in_key) {
    if (in_key || !enter()) return std::nullopt;  // a dict is never a key
    auto m = out_.map(0);
    for (;;) {
      if (!take(1)) return std::nullopt;
      if (*p_ == '0') {
        ++p_;
        break;
      }
      auto k = value(true);
      if (!k) return std::nullopt;
      auto v = value(false);
      if (!v) return std::nullopt;
      m.add(*k, *v);
    }
    --depth_;
    std::optional<VMValue> made = m.finish();
    if (!made) stopped_ = true;
    return made;
  }

  const char* p_;
  const char* end_;
  MachineSink& out_;
  StepBudget* budget_;
  // The objects written with a reference flag, by number (none while the
  // container is still being read).
  std::vector<std::optional<VMValue>> refs_;
  uint32_t depth_ = 0;
  bool stopped_ = false;
  std::vector<uint32_t>* fresh_;
};

// A large container read through marshal (see MarshalIn) into `out`, a
// chunk of kMarshalChunk items at a time (so that the budget is paid, and
// signal handlers can run, between two calls of marshal.dumps); NotTaken,
// with no error pending, when it is small or marshal or MarshalIn cannot
// take it; Stopped with the error pending.
enum class Marshalled : uint8_t { Done, Stopped, NotTaken };

// Containers of fewer items go object by object.
constexpr Py_ssize_t kMarshalItems = 256;
// Small enough that a chunk's list and bytes are made in PyPy's nursery
// and die there: larger ones are allocated outside it and stay until its
// next major collection, which under a large heap is far away (4,096
// items left ~70 MB of them behind a million-entry dict).
constexpr long kMarshalChunk = 256;
// Format 2, the last without back-references: PyPy's writer keeps a table
// of every object it wrote for those, which costs it three times the
// writing itself on nested lists. Shared objects are written again, as the
// object-by-object conversion visits them again; a cycle goes too deep and
// is refused.
constexpr long kMarshalVersion = 2;

// What a failed call leaves: an Exception (marshal's refusal of an object
// it does not take) is passed over, the object-by-object conversion meeting
// it again; anything else stops the conversion.
Marshalled after_failure() {
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return Marshalled::NotTaken;
  }
  return Marshalled::Stopped;
}

// A function of Python code giving the marshal bytes of an iterator's
// items, kMarshalChunk at a time, as a generator: only the bytes cross into
// C, the chunks' lists never do (every object the C API hands out gets a C
// form under PyPy, kept until a later collection); nullptr with the error
// pending if it cannot be made. Made once and kept for the process's life.
//
// A chunk that marshal refuses is written again with each Keyword replaced
// by its wire bytes, and marked by a leading K: plain() takes only what
// marshal takes and Keywords (exact types, as marshal), and refuses a chunk
// holding a bytes object of its own, or nesting past 100 levels, with
// NotPlain; the refusal is passed over like marshal's. A Keyword's wire
// bytes carry the number the interner last gave it (see MarshalIn), kept in
// the Keyword: the generator is sent the numbers given to the Keywords that
// had none, in the order read, and stores them in the order plain() met
// those Keywords. The orders differ only inside sets, where a number stored
// in the wrong Keyword is a hint that misses, checked against the name.
PyObject* marshal_chunks_function() {
  static PyObject* chunks = nullptr;
  if (chunks) return chunks;
  // A module's namespace: PyPy's JIT looks up the globals of a plain dict
  // at every use.
  PyRef module = PyRef::steal(PyModule_New("quorvel"));
  PyRef globals = PyRef::borrow(module ? PyModule_GetDict(module.get()) : nullptr);
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return nullptr;
  PyObject* keyword = reinterpret_cast<PyObject*>(keyword_type());
  if (!keyword || PyDict_SetItemString(globals.get(), "Keyword", keyword) != 0) return nullptr;
  PyRef set_wire = PyRef::steal(PyObject_GetAttrString(keyword, "_wire"));
  PyRef setter = PyRef::steal(set_wire ? PyObject_GetAttrString(set_wire.get(), "__set__") : nullptr);
  if (!setter || PyDict_SetItemString(globals.get(), "set_wire", setter.get()) != 0) return nullptr;
  const std::string code = "from itertools import islice\n"
                           "from marshal import dumps\n"
                           "class NotPlain(Exception):\n"
                           "    pass\n"
                           "def plain(o, depth, fresh):\n"
                           "    t = type(o)\n"
                           "    if t is Keyword:\n"
                           "        w = o._wire\n"
                           "        if w is None:\n"
                           "            fresh.append(o)\n"
                           "            return b'\\0\\0\\0\\0' + o._name.encode()\n"
                           "        return w\n"
                           "    if t is int or t is str or t is float or t is bool or o is None:\n"
                           "        return o\n"
                           "    if depth > 100:\n"
                           "        raise NotPlain\n"
                           "    d = depth + 1\n"
                           "    if t is dict:\n"
                           "        return {plain(k, d, fresh): plain(v, d, fresh) for k, v in o.items()}\n"
                           "    if t is list:\n"
                           "        return [plain(x, d, fresh) for x in o]\n"
                           "    if t is tuple:\n"
                           "        return tuple([plain(x, d, fresh) for x in o])\n"
                           "    if t is set:\n"
                           "        return {plain(x, d, fresh) for x in o}\n"
                           "    if t is frozenset:\n"
                           "        return frozenset([plain(x, d, fresh) for x in o])\n"
                           "    raise NotPlain\n"
                           "def marshal_chunks(items):\n"
                           "    it = iter(items)\n"
                           "    while True:\n"
                           "        chunk = list(islice(it, " + std::to_string(kMarshalChunk) + "))\n"
                           "        if not chunk:\n"
                           "            return\n"
                           "        fresh = []\n"
                           "        try:\n"
                           "            out = dumps(chunk, " + std::to_string(kMarshalVersion) + ")\n"
                           "        except ValueError:\n"
                           "            out = b'K' + dumps(plain(chunk, 0, fresh), " + std::to_string(kMarshalVersion) + ")\n"
                           "        numbers = yield out\n"
                           "        if numbers is not None and len(numbers) == 4 * len(fresh):\n"
                           "            for j in range(len(fresh)):\n"
                           "                o = fresh[j]\n"
                           "                set_wire(o, numbers[4 * j:4 * j + 4] + o._name.encode())\n";
  PyRef done = PyRef::steal(PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get()));
  if (!done) return nullptr;
  chunks = PyDict_GetItemString(globals.get(), "marshal_chunks");  // borrowed
  Py_XINCREF(chunks);
  return chunks;
}

class MarshalChunks {
 public:
  MarshalChunks(VM& vm, StepBudget* budget) : sink_{vm, budget}, budget_(budget) {}

  // The items of `iterable`, chunk by chunk, handed to add(key, value).
  template <class Add>
  Marshalled each(PyObject* iterable, bool pairs, bool keys, Add add) {
    PyObject* chunks = marshal_chunks_function();
    PyRef gen = chunks ? PyRef::steal(PyObject_CallFunctionObjArgs(chunks, iterable, nullptr)) : PyRef();
    if (!gen) return after_failure();
    std::vector<uint32_t> fresh;
    for (PyRef bytes = PyRef::steal(PyIter_Next(gen.get()));; bytes = next(gen.get(), fresh)) {
      if (!bytes) {
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) PyErr_Clear();
        return PyErr_Occurred() ? after_failure() : Marshalled::Done;
      }
      char* data = nullptr;
      Py_ssize_t n = 0;
      if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) != 0) return after_failure();
      std::string_view chunk(data, static_cast<size_t>(n));
      const bool keywords = chunk.starts_with('K');
      if (keywords) chunk.remove_prefix(1);
      fresh.clear();
      MarshalIn in(chunk, sink_, budget_, keywords ? &fresh : nullptr);
      switch (in.read_chunk(pairs, keys, add)) {
        case MarshalIn::Outcome::Done: break;
        case MarshalIn::Outcome::Stopped: return Marshalled::Stopped;
        case MarshalIn::Outcome::Fallback: return Marshalled::NotTaken;
      }
    }
  }

  // The next chunk, the numbers given to the last one's fresh keywords sent
  // (as 4-byte little-endian numbers); nullptr at the end (StopIteration
  // pending) or on failure.
  static PyRef next(PyObject* gen, const std::vector<uint32_t>& fresh) {
    std::string numbers;
    numbers.reserve(4 * fresh.size());
    for (uint32_t id : fresh)
      for (int i = 0; i < 4; ++i) numbers += static_cast<char>((id >> (8 * i)) & 0xFF);
    PyRef sent = fresh.empty() ? PyRef::borrow(Py_None)
                               : PyRef::steal(PyBytes_FromStringAndSize(numbers.data(),
                                                                        static_cast<Py_ssize_t>(numbers.size())));
    if (!sent) return {};
    return PyRef::steal(PyObject_CallMethod(gen, "send", "O", sent.get()));
  }

  MachineSink& sink() { return sink_; }

 private:
  MachineSink sink_;
  StepBudget* budget_;
};

// A collection the chunks filled, or the stop of its fill.
Marshalled made(std::optional<VMValue> v, VMValue& out) {
  if (!v) return Marshalled::Stopped;
  out = *v;
  return Marshalled::Done;
}

Marshalled by_marshal(PyObject* obj, VM& vm, StepBudget* budget, VMValue& out) {
  const bool seq = PyList_CheckExact(obj) || PyTuple_CheckExact(obj);
  const bool dict = PyDict_CheckExact(obj);
  const bool set = PyAnySet_CheckExact(obj);
  Py_ssize_t n = seq ? PySequence_Size(obj) : dict ? PyDict_Size(obj) : set ? PySet_Size(obj) : 0;
  if (n < kMarshalItems) {
    if (n < 0) PyErr_Clear();
    return Marshalled::NotTaken;
  }
  MarshalChunks chunks(vm, budget);
  MachineSink& sink = chunks.sink();
  Marshalled done;
  if (seq) {
    auto items = sink.vector();
    done = chunks.each(obj, false, false, [&](VMValue v, VMValue) { items.add(v); });
    if (done == Marshalled::Done) done = made(items.finish(), out);
  } else if (set) {
    auto elements = sink.set(static_cast<size_t>(n));
    done = chunks.each(obj, false, true, [&](VMValue v, VMValue) { elements.add(v); });
    if (done == Marshalled::Done) done = made(elements.finish(), out);
  } else {
    // dict's own items, in the dict's order.
    PyRef pairs = PyRef::steal(PyObject_CallMethod(obj, "items", nullptr));
    if (!pairs) return after_failure();
    auto entries = sink.map(static_cast<size_t>(n));
    done = chunks.each(pairs.get(), true, false, [&](VMValue k, VMValue v) { entries.add(k, v); });
    if (done == Marshalled::Done) done = made(entries.finish(), out);
  }
  return done;
}
#endif

}  // namespace

std::optional<embed::Value> py_to_value(PyObject* obj) {
  ValueSink sink;
  return FromPython<ValueSink>(sink, nullptr).convert(obj);
}

std::optional<VMValue> py_to_vm(PyObject* obj, VM& vm, StepBudget* budget) {
#ifdef PYPY_VERSION
  VMValue read;
  switch (by_marshal(obj, vm, budget, read)) {
    case Marshalled::Done: return read;
    case Marshalled::Stopped: return std::nullopt;
    case Marshalled::NotTaken: break;
  }
#endif
  MachineSink sink{vm, budget};
  FromPython<MachineSink> from(sink, budget);
  std::optional<VMValue> v = from.convert(obj);
  if (!v || !from.nan_in_key()) return v;
  // Keys that hold NaNs merge as the Value's do only through the Value:
  // what was made straight is garbage.
  ValueSink values;
  auto value = FromPython<ValueSink>(values, budget).convert(obj);
  if (!value) return std::nullopt;
  return embed::to_vm(vm, *value);
}

PyObject* ValuesToPy::convert(const embed::Value& v) {
  using Kind = embed::Value::Kind;
  switch (v.kind()) {
    case Kind::Nil: Py_RETURN_NONE;
    case Kind::Bool: return PyBool_FromLong(v.as_bool());
    case Kind::Int: return PyLong_FromLongLong(v.as_int());
    case Kind::Float: return b_.floating(v.as_float());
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
    case Kind::Regex: return b_.regex(v.as_regex()->pattern());
  }
  Py_RETURN_NONE;
}

PyObject* value_to_py(const embed::Value& v) { return ValuesToPy().convert(v); }

}  // namespace qv::py

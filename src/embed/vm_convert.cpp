#include "embed/vm_convert.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::embed {
namespace {

// Holds collection off while a conversion's partial results live outside
// the machine's roots.
class HoldCollection {
 public:
  explicit HoldCollection(Heap& h) : h_(h) { h_.inhibit_gc(); }
  ~HoldCollection() { h_.allow_gc(); }
  HoldCollection(const HoldCollection&) = delete;
  HoldCollection& operator=(const HoldCollection&) = delete;

 private:
  Heap& h_;
};

VMValue place(VM& vm, const Value& v);

// A map key or set element in its canonical form. A string goes straight
// into the intern table: placing it first would leave a plain copy behind.
VMValue place_key(VM& vm, const Value& v) {
  if (v.kind() == Value::Kind::String) return VMValue::heap(vm.heap.intern_string(v.text()));
  return vm.canonicalize_key(place(vm, v));
}

// Rooting: every allocation below runs with collection held off by the
// caller's HoldCollection, so the elements made before their container stay
// alive until the container refers to them.
VMValue place(VM& vm, const Value& v) {
  using Kind = Value::Kind;
  switch (v.kind()) {
    case Kind::Nil: return VMValue::nil();
    case Kind::Bool: return VMValue::boolean(v.as_bool());
    case Kind::Int: return VMValue::integer(v.as_int());
    case Kind::Float: return VMValue::floating(v.as_float());
    case Kind::Ratio: return VMValue::ratio(v.as_ratio().numer, v.as_ratio().denom);
    case Kind::String: return vm.alloc_string(v.text());
    case Kind::Keyword: return VMValue::keyword(vm.interner.intern(v.text()));
    case Kind::Symbol: return VMValue::symbol(vm.interner.intern(v.text()));
    case Kind::List:
    case Kind::Vector: {
      VVec items;
      for (const Value& e : v.items()) items.push_back_inplace(place(vm, e));
      SeqKind kind = v.kind() == Kind::List ? SeqKind::List : SeqKind::Vector;
      return VMValue::heap(vm.intern_seq(SeqData{std::move(items), kind}));
    }
    case Kind::Map: {
      // The map is this conversion's own until it is stored, so entries go
      // in place: a persistent insert would leave a path copy per entry,
      // which nothing frees while collection is held off.
      VMap m = vm.heap.empty_map();
      for (const auto& [key, val] : v.as_map()) {
        VMValue k = place_key(vm, key);
        m.insert_inplace(k, place(vm, val));
      }
      return VMValue::heap(vm.intern_map(std::move(m)));
    }
    case Kind::Set: {
      VSet s = vm.heap.empty_set();
      for (const Value& e : v.as_set()) s.insert_inplace(place_key(vm, e));
      return VMValue::heap(vm.intern_set(std::move(s)));
    }
    case Kind::Regex: return VMValue::heap(vm.heap.alloc_no_gc(RegexObj{v.as_regex()}));
    case Kind::Opaque: return VMValue::nil();
  }
  return VMValue::nil();
}

// The copy out of the machine; nothing here allocates in the machine.
class Copier {
 public:
  explicit Copier(const VM& vm) : vm_(vm) {}

  // Nothing when the data is nested deeper than kMaxNesting.
  std::optional<Value> copy(VMValue v) {
    switch (v.tag()) {
      case VTag::Nil: return Value::nil();
      case VTag::Bool: return Value::boolean(v.b());
      case VTag::Int: return Value::integer(v.i());
      case VTag::Float: return Value::floating(v.f());
      case VTag::Ratio: return Value::ratio(v.numer(), v.denom());
      case VTag::Symbol: return Value::symbol(SharedString(vm_.interner.text(v.id())));
      case VTag::Keyword: return Value::keyword(SharedString(vm_.interner.text(v.id())));
      case VTag::NativeFn: return Value::opaque("native-fn");
      case VTag::HeapRef: break;
    }
    const HeapObject* obj = vm_.heap.get(v.key());
    if (!obj) return Value::nil();
    return copy_object(*obj);
  }

 private:
  std::optional<Value> copy_object(const HeapObject& obj) {
    switch (kind_of(obj)) {
      case HeapKind::String: return Value::string(std::get<StringObj>(obj).text);
      case HeapKind::Seq: {
        const SeqData& seq = std::get<SeqData>(obj);
        auto items = nested<Value::Vec>([&](Value::Vec& out) { return copy_all(seq.data, out); });
        if (!items) return std::nullopt;
        return seq.kind() == SeqKind::List ? Value::list(std::move(*items)) : Value::vector(std::move(*items));
      }
      case HeapKind::Set: {
        auto s = nested<Value::Set>([&](Value::Set& out) {
          for (const VMValue& e : std::get<SetObj>(obj).set) {
            auto c = copy(e);
            if (!c) return false;
            out.insert_inplace(std::move(*c));
          }
          return true;
        });
        if (!s) return std::nullopt;
        return Value::set(std::move(*s));
      }
      case HeapKind::Map: {
        auto m = nested<Value::Map>([&](Value::Map& out) {
          for (const auto& [key, val] : std::get<MapObj>(obj).map) {
            auto k = copy(key);
            if (!k) return false;
            auto x = copy(val);
            if (!x) return false;
            out.insert_inplace(std::move(*k), std::move(*x));
          }
          return true;
        });
        if (!m) return std::nullopt;
        return Value::map(std::move(*m));
      }
      case HeapKind::Closure:
      case HeapKind::ClosureTemplate: return Value::opaque("closure");
      case HeapKind::Continuation: return Value::opaque("continuation");
      case HeapKind::Atom: return Value::opaque("atom");
      case HeapKind::Optic: return Value::opaque("optic");
      case HeapKind::KeyBox: return Value::opaque("keybox");
      case HeapKind::Regex: return Value::regex(std::get<RegexObj>(obj).regex);
      case HeapKind::Effect: return Value::opaque("effect");
      case HeapKind::Variant:
        return Value::opaque("variant(tag=" + std::to_string(std::get<VariantInstance>(obj).tag) + ")");
    }
    return Value::nil();
  }

  bool copy_all(const VVec& data, Value::Vec& out) {
    for (const VMValue& e : data) {
      auto c = copy(e);
      if (!c) return false;
      out.push_back_inplace(std::move(*c));
    }
    return true;
  }

  // Runs fill one level deeper; nothing when the bound is passed or fill fails.
  template <class Coll, class Fill>
  std::optional<Coll> nested(Fill fill) {
    if (depth_ >= kMaxNesting) return std::nullopt;
    ++depth_;
    Coll out;
    bool ok = fill(out);
    --depth_;
    if (!ok) return std::nullopt;
    return out;
  }

  const VM& vm_;
  uint32_t depth_ = 0;
};

}  // namespace

VMValue to_vm(VM& vm, const Value& v) {
  HoldCollection hold(vm.heap);
  return place(vm, v);
}

Result<Value, Error> from_vm(const VM& vm, VMValue v) {
  auto copied = Copier(vm).copy(v);
  if (!copied) return fail(Error::nesting());
  return std::move(*copied);
}

}  // namespace qv::embed

/*
 * Two recursive walkers turn nested data from one representation into the other, one writing into
 * the machine's heap and one only reading it. Both start at depth 0, add one for each collection
 * entered, and give up on the whole conversion at the first part that fails. Going in, a flag
 * passed down with each part decides between a fresh object and a shared, interned one. Coming
 * out, finished heap objects are remembered by their heap key, so that shared data is walked once.
 */
#include "runtime/source_values.hpp"

#include <algorithm>
#include <string_view>
#include <vector>
#include <unordered_map>
#include <utility>
#include <variant>

#include "compiler/compiler.hpp"
#include "heap/source_scalar.hpp"

namespace qv {

namespace {

// The test is depth > kMaxDepth, so a part exactly at the limit still converts and the next level
// down fails.
constexpr uint32_t kMaxDepth = Compiler::kMaxNesting;

// ---------------------------------------------------------------------------
// Source to machine
// ---------------------------------------------------------------------------

[[gnu::noinline]] CompileError unquotable(const Value& form) {
  return CompileError::make(CompileErrorKind::unsupported_expression("cannot quote this value"))
      .with_span(form.meta_span());
}

// Out of line, so the temporaries built here take no room in the frame of convert, which is on the
// stack once for each nesting level.
[[gnu::noinline]] CompileError too_deep(const Value& form) {
  return CompileError::syntax("form nested too deeply", form.meta_span());
}

// Walks a source form depth first, storing the parts of a collection before the collection itself.
// The recursion runs through convert, which tests the depth before it looks at the form.
class ToMachine {
 public:
  explicit ToMachine(VM& vm) : vm_(vm) {}

  // `key`: the value is a map key or set element and is stored hash-consed.
  Result<VMValue, CompileError> convert(const Value& form, uint32_t depth, bool key) {
    if (depth > kMaxDepth) return fail(too_deep(form));
    // A form that yields an immediate value needs no heap object and returns here, so the switch
    // below handles just what is left.
    if (std::optional<VMValue> imm = immediate_from_source(form)) return *imm;
    const Value& v = form.strip_meta();
    switch (v.tag()) {
      case ValueTag::String: return string(*v.as_string(), key);
      case ValueTag::Symbol: return VMValue::symbol(intern(v.as_symbol()->ns, v.as_symbol()->name));
      case ValueTag::Keyword: return VMValue::keyword(intern(v.as_keyword()->ns, v.as_keyword()->name));
      case ValueTag::List: return seq(v.as_list()->iter(), SeqKind::List, depth, key);
      case ValueTag::Vector: return seq(*v.as_vector(), SeqKind::Vector, depth, key);
      case ValueTag::Map: return map(*v.as_map(), depth, key);
      case ValueTag::Set: return set(*v.as_set(), depth, key);
      case ValueTag::Regex: return VMValue::heap(vm_.heap.alloc_no_gc(RegexObj{*v.as_regex()}));
      default: break;
    }
    // Takes form and not the stripped v, because the error reads its span from the metadata.
    return fail(unquotable(form));
  }

 private:
  uint32_t intern(const std::optional<SharedString>& ns, const SharedString& name) {
    return vm_.interner.intern(Compiler::qualified_text(ns, name));
  }

  VMValue string(const SharedString& s, bool key) {
    return VMValue::heap(key ? vm_.heap.intern_string(s) : vm_.heap.alloc_no_gc(StringObj{s}));
  }

  Result<VMValue, CompileError> seq(const Value::Vector& elems, SeqKind kind, uint32_t depth, bool key) {
    // Until the whole is stored, the converted parts are held only by this local vector. That is
    // why storing must not collect: a collection here could free parts that nothing else refers to
    // yet.
    VVec out;
    for (const Value& e : elems) {
      // The parts get key = false even when the sequence is itself a key; the finished sequence is
      // then interned as one whole.
      auto c = convert(e, depth + 1, false);
      if (!c) return c;
      out.push_back_inplace(*c);
    }
    SeqData data{std::move(out), kind};
    return VMValue::heap(key ? vm_.heap.intern_seq(std::move(data)) : vm_.heap.alloc_no_gc(std::move(data)));
  }

  Result<VMValue, CompileError> map(const Value::Map& m, uint32_t depth, bool key) {
    VMap out = vm_.heap.empty_map();
    for (const auto& [k, v] : m) {
      // The flag is true for the key whatever this map's own flag says, so a map nested as a plain
      // value still gets interned keys.
      auto kc = convert(k, depth + 1, true);
      if (!kc) return kc;
      auto vc = convert(v, depth + 1, false);
      if (!vc) return vc;
      out.insert_inplace(*kc, *vc);
    }
    return VMValue::heap(key ? vm_.heap.intern_map(std::move(out)) : vm_.heap.alloc_no_gc(MapObj{std::move(out)}));
  }

  Result<VMValue, CompileError> set(const Value::Set& s, uint32_t depth, bool key) {
    VSet out = vm_.heap.empty_set();
    for (const Value& e : s) {
      auto c = convert(e, depth + 1, true);
      if (!c) return c;
      out.insert_inplace(*c);
    }
    return VMValue::heap(key ? vm_.heap.intern_set(std::move(out)) : vm_.heap.alloc_no_gc(SetObj{std::move(out)}));
  }

  VM& vm_;
};

// ---------------------------------------------------------------------------
// Machine to source
// ---------------------------------------------------------------------------

// "a/b/c" -> a and b/c; "/" alone -> the name "/"; "/a" -> an empty
// namespace and a; "a/" -> a and an empty name.
template <class Named>
Named split_name(std::string_view text) {
  size_t slash = text.find('/');
  // "/" has to be tested before splitting, or it would become an empty namespace with an empty
  // name.
  if (text == "/" || slash == std::string_view::npos) return Named(SharedString(text));
  // For "a/b/c" the slash is at 1, giving substr(0, 1) = "a" and substr(2) = "b/c". For "a/" the
  // second substr starts exactly at the end, which is allowed and gives an empty text.
  return Named(SharedString(text.substr(0, slash)), SharedString(text.substr(slash + 1)));
}

// A converted value with its height: 0 for a scalar, else 1 more than its
// highest part.
struct Converted {
  Value value;
  uint32_t height = 0;
};

// Walks a machine value depth first, building each collection from its converted parts and passing
// their heights upward. The machine is const here, so the walk allocates nothing in its heap.
class ToSource {
 public:
  explicit ToSource(const VM& vm) : vm_(vm) {}

  // The value at the given depth of the whole; fails where the whole would
  // nest deeper than the limit.
  Result<Converted, std::string> convert(VMValue v, uint32_t depth) {
    if (depth > kMaxDepth) return fail(too_deep());
    switch (v.tag()) {
      case VTag::Nil: return Converted{Value::nil()};
      case VTag::Bool: return Converted{Value::boolean(v.b())};
      case VTag::Int: return Converted{Value::integer(v.i())};
      case VTag::Float: return Converted{Value::floating(v.f())};
      case VTag::Ratio: return Converted{Value::ratio(v.numer(), v.denom())};
      case VTag::Symbol: return Converted{Value::symbol(split_name<Symbol>(vm_.interner.text(v.id())))};
      case VTag::Keyword: return Converted{Value::keyword(split_name<Keyword>(vm_.interner.text(v.id())))};
      case VTag::NativeFn: return fail(std::string("cannot convert native function to AST"));
      case VTag::HeapRef: break;
    }
    // Shared parts of the data convert once, so a value built by doubling
    // up stays as small as it is in the heap; a part met again deeper down
    // must still fit under the limit.
    if (auto it = done_.find(v.key()); it != done_.end()) {
      // A part of height 3 first met at depth 2 reaches depth 5; met again at kMaxDepth - 2 it
      // would reach kMaxDepth + 1 and fails. The sum is taken in 64 bits so that it cannot wrap
      // around.
      if (uint64_t{depth} + it->second.height > kMaxDepth) return fail(too_deep());
      return it->second;
    }
    auto r = object(v.key(), depth);
    // Stored only after the object's own parts are done, and only on success, since a failure ends
    // the whole conversion.
    if (r) done_.emplace(v.key(), *r);
    return r;
  }

 private:
  static std::string too_deep() { return "form nested too deeply"; }

  Result<Converted, std::string> object(HeapKey k, uint32_t depth) {
    const HeapObject* o = vm_.heap.get(k);
    if (!o) return fail(std::string("invalid heap reference"));
    switch (kind_of(*o)) {
      case HeapKind::String: return Converted{Value::string(std::get<StringObj>(*o).text)};
      case HeapKind::Seq: return seq(std::get<SeqData>(*o), depth);
      case HeapKind::Map: return map(std::get<MapObj>(*o).map, depth);
      case HeapKind::Set: return set(std::get<SetObj>(*o).set, depth);
      case HeapKind::Regex: return Converted{Value::regex(std::get<RegexObj>(*o).regex)};
      // The box leaves no trace in the source data: its content converts at the same depth and
      // adds no height.
      case HeapKind::KeyBox: return convert(std::get<KeyBox>(*o).value, depth);
      case HeapKind::Closure: return fail(std::string("cannot convert closure to AST"));
      case HeapKind::ClosureTemplate: return fail(std::string("cannot convert closure template to AST"));
      case HeapKind::Continuation: return fail(std::string("cannot convert continuation to AST"));
      case HeapKind::Atom: return fail(std::string("cannot convert atom to AST"));
      case HeapKind::Optic: return fail(std::string("cannot convert optic to AST"));
      case HeapKind::Effect: return fail(std::string("cannot convert effect to AST"));
      case HeapKind::Variant: return fail(std::string("cannot convert variant to AST"));
    }
    return fail(std::string("invalid heap reference"));
  }

  // Converts a part of a collection, raising the collection's height.
  Result<Value, std::string> part(VMValue v, uint32_t depth, uint32_t& height) {
    auto c = convert(v, depth + 1);
    if (!c) return fail(std::move(c.error()));
    // With parts of heights 0, 2 and 1, a height starting at 1 goes to 1, then 3, and stays 3.
    height = std::max(height, c->height + 1);
    return std::move(c->value);
  }

  Result<Converted, std::string> seq(const SeqData& s, uint32_t depth) {
    std::vector<Value> items;
    items.reserve(s.data.size());
    uint32_t height = 1;
    for (const VMValue& e : s.data) {
      auto c = part(e, depth, height);
      if (!c) return fail(std::move(c.error()));
      items.push_back(std::move(*c));
    }
    if (s.kind() == SeqKind::List) return Converted{Value::list_from_iter(std::move(items)), height};
    return Converted{Value::vector(Value::Vector::from_range(std::make_move_iterator(items.begin()),
                                                            std::make_move_iterator(items.end()))),
                     height};
  }

  Result<Converted, std::string> map(const VMap& m, uint32_t depth) {
    Value::Map out;
    uint32_t height = 1;
    for (const auto& [k, v] : m) {
      auto kc = part(k, depth, height);
      if (!kc) return fail(std::move(kc.error()));
      auto vc = part(v, depth, height);
      if (!vc) return fail(std::move(vc.error()));
      out.insert_inplace(std::move(*kc), std::move(*vc));
    }
    return Converted{Value::map(std::move(out)), height};
  }

  Result<Converted, std::string> set(const VSet& s, uint32_t depth) {
    Value::Set out;
    uint32_t height = 1;
    for (const VMValue& e : s) {
      auto c = part(e, depth, height);
      if (!c) return fail(std::move(c.error()));
      out.insert_inplace(std::move(*c));
    }
    return Converted{Value::set(std::move(out)), height};
  }

  const VM& vm_;
  // Thirty vectors, each holding the previous one twice, spell out about a billion leaves, but
  // each vector is converted once and then found here.
  std::unordered_map<HeapKey, Converted, HeapKeyHash> done_;
};

}  // namespace

// The outermost form is never treated as a key. On failure, the objects already stored for its
// parts stay in the heap unreferenced, left for a later collection.
Result<VMValue, CompileError> source_to_machine(VM& vm, const Value& form) {
  return ToMachine(vm).convert(form, 0, false);
}

// Each call has its own walker, so remembered conversions are not carried over to a later call,
// when the heap may have changed.
Result<Value, std::string> machine_to_source(const VM& vm, VMValue v) {
  auto c = ToSource(vm).convert(v, 0);
  if (!c) return fail(std::move(c.error()));
  return std::move(c->value);
}

}  // namespace qv

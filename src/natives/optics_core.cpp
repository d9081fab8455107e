/*
 * Turns values that stand for optics (keywords, symbols, strings, integers, vectors, stored optic
 * objects) into flat Optic records and supplies what the walks over them share. A caller opens a
 * Ctx, which roots its working values on the machine's stack, then has a designator checked and
 * decoded; decoding is shallow, so the steps of a path or the inside of a First are decoded when
 * asked for. Paths can also be spliced into one flat list. The tests, range rules and rebuilding
 * helpers work on the decoded records, and the helpers that build heap values pin them in the Ctx.
 */
#include "natives/optics_core.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "natives/args.hpp"
#include "vm/vm.hpp"

namespace qv::optics {

namespace {

// Recursion this shallow never needs a look at the C++ stack.
constexpr uint32_t kShallow = 64;

std::unexpected<VMError> type_fail(std::string_view text) { return fail(VMError::type_error(text)); }

// A predicate held by Filtered or When: a key box holding a native function
// or a keyword, or any other heap object, which is called.
void predicate(const VM& vm, HeapKey pred, Optic& o) {
  const HeapObject* obj = vm.heap.get(pred);
  const KeyBox* box = obj ? std::get_if<KeyBox>(obj) : nullptr;
  // Not a key box: the object itself is the function. The mode keeps the default of a fresh Optic,
  // and test_holds calls o.a unless the mode is Keyword or Never.
  if (!box) {
    o.a = VMValue::heap(pred);
  } else if (box->value.is_native()) {
    o.a = box->value;
  } else if (box->value.is_keyword()) {
    o.mode = PredMode::Keyword;
    o.a = box->value;
  } else {
    // A boxed value that is neither a native nor a keyword matches nothing: test_holds answers
    // false without looking at the target.
    o.mode = PredMode::Never;
  }
}

// Optic kinds hold keys by HeapKey, so a value such as a keyword sits in a box and is unwrapped
// here. A key that leads to no box is a type error and leaves out unchanged.
Result<void, VMError> key_box_value(const VM& vm, HeapKey k, VMValue& out) {
  const HeapObject* o = vm.heap.get(k);
  const KeyBox* box = o ? std::get_if<KeyBox>(o) : nullptr;
  if (!box) return type_fail("expected a key box");
  out = box->value;
  return {};
}

// The decoded form of an optic object's kind; `self` is the object.
Result<void, VMError> from_kind(const VM& vm, VMValue self, const OpticKind& kind, Optic& o) {
  // The reset matters because the cases set only the fields they need; a reused record would
  // otherwise keep an old mode, bound or flag.
  o = Optic();
  // The variant's alternative number is the tag, so the enumerators of Tag must stay in the order
  // of OpticKind's alternatives.
  o.tag = static_cast<Tag>(kind.index());
  switch (o.tag) {
    case Tag::Key: return key_box_value(vm, std::get<optic::Key>(kind).key, o.a);
    case Tag::Index: o.index = std::get<optic::Index>(kind).index; break;
    case Tag::Slice: {
      const auto& sl = std::get<optic::Slice>(kind);
      o.has_from = sl.from.has_value();
      o.has_to = sl.to.has_value();
      // An absent bound is stored as 0, which is also a real bound; has_from and has_to tell the
      // two apart.
      o.index = sl.from.value_or(0);
      o.to = sl.to.value_or(0);
      break;
    }
    // The path stays an object; path_size and path_step read its steps from there.
    case Tag::Compose: o.a = self; break;
    case Tag::Filtered: predicate(vm, std::get<optic::Filtered>(kind).pred, o); break;
    case Tag::When: predicate(vm, std::get<optic::When>(kind).pred, o); break;
    // Only the key of the inner optic is kept; first_inner decodes it on demand.
    case Tag::First: o.a = VMValue::heap(std::get<optic::First>(kind).inner); break;
    case Tag::Custom:
      o.a = VMValue::heap(std::get<optic::Custom>(kind).get);
      o.b = VMValue::heap(std::get<optic::Custom>(kind).set);
      break;
    case Tag::FalsyKey: return key_box_value(vm, std::get<optic::FalsyKey>(kind).key, o.a);
    // The field's key goes to a and the operand to b, the order in which test_holds passes them
    // on.
    case Tag::Compare: {
      const auto& c = std::get<optic::Compare>(kind);
      o.op = c.op;
      o.b = c.value;
      return key_box_value(vm, c.key, o.a);
    }
    default: break;  // Each, Vals, Keys, Deep, Some carry nothing
  }
  return {};
}

}  // namespace

// The bare call: unlike Ctx::call it neither pins the result nor honours quick mode.
Result<VMValue, VMError> call_user(VM& vm, VMValue f, std::span<const VMValue> args) { return vm.apply(f, args); }

// --- Context ---

Ctx::Ctx(VM& machine, std::span<const VMValue> args) : vm(machine), base_(machine.stack.size()) {
  // This slot must come first: pin stores the spill vector at stack[base_], and release never cuts
  // below it. The arguments that follow count towards kStackPins.
  vm.stack.push_back(VMValue::nil());  // the slot of the spill vector
  vm.stack.append(args);
}

// Drops the slot, the arguments and every stack pin at once. The stack is only ever shrunk, so one
// already cut to base_ or lower is left alone.
Ctx::~Ctx() {
  if (base_ < vm.stack.size()) vm.stack.resize(base_);
}

// Looks the vector up by its key at each use instead of keeping a pointer to it.
SeqData* Ctx::spill() { return spill_ ? vm.for_write<SeqData>(VMValue::heap(*spill_)) : nullptr; }

// Keeps v reachable until the context ends or a release drops it, and returns v so that calls can
// be nested. Values that are not on the heap need no root.
VMValue Ctx::pin(VMValue v) {
  if (!v.is_heap()) return v;
  // The difference includes the spill slot, hence <=: kStackPins values fit above it, and later
  // ones go to the spill vector.
  if (vm.stack.size() - base_ <= kStackPins) {
    vm.stack.push_back(v);
  } else if (SeqData* s = spill()) {
    s->data.push_back_inplace(v);
  } else {
    // Storing v in the new vector keeps it alive through the allocation.
    spill_ = vm.alloc(SeqData{VVec{v}, SeqKind::Vector});
    // From here the slot roots the vector, and through it each value spilled later.
    vm.stack[base_] = VMValue::heap(*spill_);
  }
  return v;
}

// Records how many values are pinned on the stack and in the spill vector. Without a spill vector
// the count is 0, so a release after one was made empties it but keeps it for reuse.
Ctx::Mark Ctx::mark() const {
  const SeqData* s = spill_ ? vm.object_as<SeqData>(VMValue::heap(*spill_)) : nullptr;
  return Mark{vm.stack.size(), s ? s->data.size() : 0};
}

// Unpins what was pinned since the mark; such a value must be pinned again, or held elsewhere, if
// it is still needed. The max keeps the spill slot even for a mark at or below base_.
void Ctx::release(Mark m) {
  if (m.stack < vm.stack.size()) vm.stack.resize(std::max(m.stack, base_ + 1));
  if (SeqData* s = spill(); s && m.spilled < s->data.size()) s->data = s->data.take(m.spilled);
}

// Runs a user function and pins its result. In quick mode nothing is called: the refusal is
// recorded and an error ends the walk.
Result<VMValue, VMError> Ctx::call(VMValue f, std::span<const VMValue> args) {
  if (quick_) {
    declined_ = true;
    // Never seen (declined() tells the native), and no type error: the
    // searches that pass over type errors stop here at once.
    return fail(VMError::stack_underflow());
  }
  // Declared outside the block so that the lift has ended before the result is pinned; the initial
  // error is a placeholder that the call overwrites.
  Result<VMValue, VMError> r = fail(VMError::stack_underflow());
  {
    // Everything the context holds is pinned, so the function may collect;
    // f and the arguments are pinned or go on the stack.
    Heap::LiftCallHold collect(vm.heap);
    r = call_user(vm, f, args);
  }
  if (r) pin(*r);
  return r;
}

// Tests the depth that Level keeps. Up to 64 levels cost one comparison; beyond that either
// kMaxNesting or a C++ stack running low gives the nesting error.
std::optional<VMError> Ctx::too_deep() {
  if (depth_ <= kShallow) return std::nullopt;
  if (depth_ > kMaxNesting || NativeStack::current().low()) return nesting_error();
  return std::nullopt;
}

// Judges this one step only: a Compose or First gives false whatever steps it holds, so expand
// those first.
bool calls_user(const Optic& o) {
  return o.tag == Tag::Custom || ((o.tag == Tag::Filtered || o.tag == Tag::When) && o.mode == PredMode::Call);
}

VMError nesting_error() { return VMError::value_error(std::string(kNestingText)); }

// Limit errors share the type value-error with ordinary failures, so the message decides. The
// "stack overflow: " prefix is a literal here and must match the text of the error where it is
// raised.
bool is_limit_error(const VMError& e) {
  if (e.error_type() != "value-error") return false;
  std::string text = e.display();
  return text.ends_with(kNestingText) || text.ends_with(kWalkText) ||
         e.text().starts_with("stack overflow: ");
}

// Recognised by wording alone, so a change to that message must be made here too.
bool is_out_of_reach_error(const VMError& e) {
  return e.error_type() == "value-error" && e.display().find(": its handler lies outside ") != std::string::npos;
}

bool is_type_error(const VMError& e) { return e.error_type() == "type-error"; }

// --- Decoding ---

namespace {

// The elements of a vector path, each standing for an optic.
Result<void, VMError> check_path(Ctx& ctx, const SeqData& path) {
  // Counts one level per nested vector, since check_designator and check_path call each other.
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  for (const VMValue& step : path.data) {
    if (step.is_keyword() || step.is_int()) continue;  // the common steps, without a call
    if (auto r = check_designator(ctx, step); !r) return r;
  }
  return {};
}

}  // namespace

// Checks without decoding. A vector is checked through all its nested vectors: [:a [:b 3.5]] fails
// at 3.5. A stored optic is accepted without a look inside.
Result<void, VMError> check_designator(Ctx& ctx, VMValue v) {
  if (v.is_keyword() || v.is_symbol() || v.is_int()) return {};
  const HeapObject* obj = v.is_heap() ? ctx.vm.heap.get(v.key()) : nullptr;
  if (obj && (kind_of(*obj) == HeapKind::String || kind_of(*obj) == HeapKind::Optic)) return {};
  const SeqData* path = obj ? std::get_if<SeqData>(obj) : nullptr;
  if (!path || path->kind() != SeqKind::Vector) return type_fail("expected an optic");
  return check_path(ctx, *path);
}

// Decodes one level. A vector becomes a Compose whose elements are not examined, so a bad step
// shows up only in path_step unless coerce checked the vector first.
Result<void, VMError> decode(const VM& vm, VMValue v, Optic& out) {
  out = Optic();
  if (v.is_keyword() || v.is_symbol()) {
    out.tag = Tag::Key;
    out.a = v;
    return {};
  }
  if (v.is_int()) {
    out.tag = Tag::Index;
    out.index = v.i();
    return {};
  }
  const HeapObject* obj = v.is_heap() ? vm.heap.get(v.key()) : nullptr;
  if (!obj) return type_fail("expected an optic");
  if (kind_of(*obj) == HeapKind::String) {
    out.tag = Tag::Key;
    out.a = v;
    return {};
  }
  if (const SeqData* s = std::get_if<SeqData>(obj); s && s->kind() == SeqKind::Vector) {
    out.tag = Tag::Compose;
    out.a = v;
    return {};
  }
  if (const OpticKind* k = std::get_if<OpticKind>(obj)) return from_kind(vm, v, *k, out);
  return type_fail("expected an optic");
}

// Decode with the whole vector path checked beforehand, so a bad step deep in it is reported
// before any walk starts.
Result<void, VMError> coerce(Ctx& ctx, VMValue v, Optic& out) {
  const SeqData* path = ctx.vm.seq_of(v);
  if (!path || path->kind() != SeqKind::Vector) return decode(ctx.vm, v, out);  // no elements to check
  if (auto r = check_path(ctx, *path); !r) return r;
  out = Optic();
  out.tag = Tag::Compose;
  out.a = v;
  return {};
}

// Null when the path is a stored Compose object, whose steps are keys and not values.
const SeqData* path_vector(const VM& vm, const Optic& path) { return vm.seq_of(path.a); }

size_t path_size(const VM& vm, const Optic& path) {
  if (const SeqData* s = vm.seq_of(path.a)) return s->data.size();
  const auto* c = vm.object_as<OpticKind>(path.a);
  return c ? std::get<optic::Compose>(*c).optics.size() : 0;
}

// Needs i below path_size and a path decoded as Compose; neither is tested here. Vector elements
// are decoded as designators, stored steps must be optic objects.
Result<void, VMError> path_step(const VM& vm, const Optic& path, size_t i, Optic& out) {
  if (const SeqData* s = vm.seq_of(path.a)) return decode(vm, s->data[i], out);
  const auto& steps = std::get<optic::Compose>(*vm.object_as<OpticKind>(path.a)).optics;
  VMValue step = VMValue::heap(steps[i]);
  const OpticKind* k = vm.object_as<OpticKind>(step);
  if (!k) return type_fail("compose requires optics");
  return from_kind(vm, step, *k, out);
}

Result<void, VMError> path_steps(const VM& vm, const Optic& path, StepList& out) {
  // Each step is decoded straight into its new slot, so after an error out also holds the slot of
  // the failed step.
  for (size_t i = 0, n = path_size(vm, path); i < n; ++i)
    if (auto r = path_step(vm, path, i, out.emplace_back()); !r) return r;
  return {};
}

Result<void, VMError> first_inner(const VM& vm, const Optic& first, Optic& out) {
  const OpticKind* k = vm.object_as<OpticKind>(first.a);
  if (!k) return type_fail("first requires an optic");
  return from_kind(vm, first.a, *k, out);
}

// Adds the steps inside a First: those of its path, or the single inner optic. Only one level is
// opened; a path nested in that path stays one step.
Result<void, VMError> first_steps(const VM& vm, const Optic& first, StepList& out) {
  Optic inner;
  if (auto r = first_inner(vm, first, inner); !r) return r;
  if (inner.tag == Tag::Compose) return path_steps(vm, inner, out);
  out.emplace_back() = inner;
  return {};
}

// Replaces a First or Compose head by its steps, followed by the rest: head [:a :b] with rest :c
// gives :a :b :c. The head must have one of those tags, and rest must not point into out, whose
// storage may move as it grows.
Result<void, VMError> expand_head(const VM& vm, const Optic& head, std::span<const Optic> rest, StepList& out) {
  auto r = head.tag == Tag::First ? first_steps(vm, head, out) : path_steps(vm, head, out);
  if (!r) return r;
  out.append(rest);
  return {};
}

// --- Flat paths ---

namespace {

// A vector of keys and indices, the common path, is its own list of steps.
// Whether a path vector is already flat: no step is a path to splice in or
// a First step that the caller did not ask for.
bool flat_vector(const VM& vm, const SeqData& vec, bool with_first) {
  for (const VMValue& v : vec.data) {
    if (v.is_keyword() || v.is_int() || v.is_symbol()) continue;
    Optic o;
    if (!decode(vm, v, o)) return false;  // splice names the fault
    if (o.tag == Tag::Compose || (o.tag == Tag::First && !with_first)) return false;
  }
  return true;
}

// The steps of a path, nested paths spliced in; none when a step is one the
// caller did not ask for (a First step, unless with_first).
Result<std::optional<VVec>, VMError> splice(const VM& vm, VMValue designator, bool with_first) {
  VVec flat;
  // With firsts false, First steps stay whole in the list, where the loop below can find them.
  if (auto r = splice_steps(vm, designator, false, flat); !r) return fail(r.error());
  if (with_first) return std::optional<VVec>(std::move(flat));
  for (const VMValue& v : flat) {
    Optic o;
    if (decode(vm, v, o) && o.tag == Tag::First) return std::optional<VVec>();
  }
  return std::optional<VVec>(std::move(flat));
}

}  // namespace

Result<FlatPath, VMError> reading_entry(VM& vm, uint32_t fp, Optic& o, bool with_first) {
  // The operands run from fp to the top of the stack, so nothing else may have been pushed yet.
  size_t argc = vm.stack.size() - fp;
  if (argc != 2) return fail(arity_error(2, argc));
  VMValue optic = vm.stack[fp];
  {
    // The context serves only the depth check. Its end restores the stack before flat_path runs,
    // and the optic stays rooted at stack[fp].
    Ctx ctx(vm);
    if (auto r = coerce(ctx, optic, o); !r) return fail(r.error());
  }
  return flat_path(vm, optic, o, with_first);
}

// A single optic counts as one step and needs no vector. A path that is already flat is returned
// as its own vector, without allocating; any other is spliced into a new one. The leading false
// means a First step that the caller did not ask for.
Result<FlatPath, VMError> flat_path(VM& vm, VMValue designator, const Optic& o, bool with_first) {
  if (o.tag != Tag::Compose) {
    bool steppable = with_first || o.tag != Tag::First;
    return FlatPath{steppable, VMValue::nil(), 1};
  }
  const SeqData* vec = path_vector(vm, o);
  if (vec && flat_vector(vm, *vec, with_first)) return FlatPath{true, designator, vec->data.size()};
  auto flat = splice(vm, designator, with_first);
  if (!flat) return fail(flat.error());
  if (!*flat) return FlatPath{false, VMValue::nil(), 0};
  size_t n = (*flat)->size();
  return FlatPath{true, vm.make_seq(std::move(**flat), SeqKind::Vector), n};
}

// Flattens with an explicit stack, so deep nesting uses no C++ recursion and is bounded by the
// nest count. With firsts set, a First is replaced by the steps of its inner optic.
Result<void, VMError> splice_steps(const VM& vm, VMValue designator, bool firsts, VVec& out) {
  struct Todo {
    VMValue designator;
    uint32_t nest = 0;
  };
  std::vector<Todo> todo{Todo{designator, 0}};
  while (!todo.empty()) {
    Todo t = todo.back();
    todo.pop_back();
    Optic o;
    if (auto r = decode(vm, t.designator, o); !r) return r;
    if (o.tag != Tag::Compose && (o.tag != Tag::First || !firsts)) {
      out.push_back_inplace(t.designator);
      continue;
    }
    if (t.nest >= kMaxNesting) return fail(nesting_error());
    if (o.tag == Tag::First) {
      Optic inner;
      // The decoded inner is not used; the call only makes sure that o.a is an optic before it is
      // queued.
      if (auto r = first_inner(vm, o, inner); !r) return r;
      todo.push_back(Todo{o.a, t.nest + 1});
      continue;
    }
    const SeqData* vec = path_vector(vm, o);
    // Pushed last to first, so that they pop in path order: for [:a [:b 2] :c], :a pops first,
    // then the inner vector pushes 2 and :b, and out becomes :a :b 2 :c.
    for (size_t i = path_size(vm, o); i-- > 0;) {
      Optic step;
      if (auto r = path_step(vm, o, i, step); !r) return r;  // names a step that is no optic
      VMValue d = vec ? vec->data[i] : VMValue::heap(std::get<optic::Compose>(*vm.object_as<OpticKind>(o.a)).optics[i]);
      todo.push_back(Todo{d, t.nest + 1});
    }
  }
  return {};
}

// --- Step lists ---

Optic& StepList::emplace_back() {
  // An empty spilled_ means the inline buffer is in use. The first step beyond kInline copies all
  // of them to the vector, which holds the whole list from then on, so a reference returned
  // earlier may not outlive the next call.
  if (spilled_.empty() && n_ < kInline) return *new (inline_ + n_++ * sizeof(Optic)) Optic();
  if (spilled_.empty()) spilled_.assign(inline_data(), inline_data() + n_);
  return spilled_.emplace_back();
}

void StepList::append(std::span<const Optic> steps) {
  for (const Optic& o : steps) emplace_back() = o;
}

// --- Common rules ---

Range slice_range(const Optic& o, size_t n) {
  // A negative bound counts from the end and stops at 0: with n = 5, -2 becomes 3 and -7 becomes
  // 0. The end is capped at n but the start is not, so from 9 with no end gives 9 to 5, and
  // callers must expect a start past the end.
  auto len = static_cast<int64_t>(n);
  auto bound = [len](int64_t b) { return b < 0 ? std::max<int64_t>(b + len, 0) : b; };
  int64_t start = o.has_from ? bound(o.index) : 0;
  int64_t end = o.has_to ? std::min(bound(o.to), len) : len;
  return Range{start, end};
}

// Negative indices count from the end: with n = 4, -1 is 3, while 4 and -5 have no position.
std::optional<size_t> index_position(int64_t i, size_t n) {
  auto len = static_cast<int64_t>(n);
  int64_t p = i < 0 ? i + len : i;
  if (p < 0 || p >= len) return std::nullopt;
  return static_cast<size_t>(p);
}

std::optional<Field> variant_field(const VM& vm, const VariantInstance& inst, VMValue key) {
  if (!key.is_keyword()) return std::nullopt;
  std::optional<uint8_t> at = vm.type_registry.field_position(inst, key.id());
  if (!at) return std::nullopt;
  return Field{inst.fields[*at], *at};
}

VMValue variant_with_field(Ctx& ctx, VMValue inst, uint8_t index, VMValue v) {
  const VariantInstance* old = ctx.vm.object_as<VariantInstance>(inst);
  // Works on a copy, so the instance passed in keeps its fields; only the low 24 bits of its tag
  // are carried over. The caller must pass a variant and an index that variant_field gave.
  VariantInstance copy{old->tag & 0xFFFFFFu, old->fields};
  copy.fields[index] = v;
  // Interning never collects.
  return ctx.pin(VMValue::heap(ctx.vm.heap.intern_variant(std::move(copy))));
}

// Nil stands for a missing key, a target that is neither map nor variant, and a stored nil alike.
VMValue value_under(Ctx& ctx, VMValue t, VMValue key) {
  if (const MapObj* m = ctx.vm.object_as<MapObj>(t)) {
    VMap map = m->map;  // the lookup may allocate the key's canonical twin
    return ctx.vm.map_get(map, key).value_or(VMValue::nil());
  }
  if (const VariantInstance* inst = ctx.vm.object_as<VariantInstance>(t)) {
    if (auto f = variant_field(ctx.vm, *inst, key)) return f->value;
  }
  return VMValue::nil();
}

// Equality works on values of every kind. The ordering operators compare as doubles, and an
// operand that is neither Int nor Float makes them false, not an error.
bool compare_values(const VM& vm, VMValue field, CompareOp op, VMValue v) {
  if (op == CompareOp::Eq) return vm.values_equal(field, v);
  if (op == CompareOp::Neq) return !vm.values_equal(field, v);
  auto number = [](VMValue x) -> std::optional<double> {
    if (x.is_int()) return static_cast<double>(x.i());
    if (x.is_float()) return x.f();
    return std::nullopt;
  };
  auto a = number(field), b = number(v);
  if (!a || !b) return false;
  switch (op) {
    case CompareOp::Gt: return *a > *b;
    case CompareOp::Lt: return *a < *b;
    case CompareOp::Gte: return *a >= *b;
    case CompareOp::Lte: return *a <= *b;
    default: return false;
  }
}

// Only a predicate that is called can run user code or fail. A missing key reads as nil, so
// FalsyKey holds for it.
Result<bool, VMError> test_holds(Ctx& ctx, const Optic& o, VMValue t) {
  switch (o.tag) {
    case Tag::Filtered:
    case Tag::When:
      if (o.mode == PredMode::Never) return false;
      if (o.mode == PredMode::Keyword) return value_under(ctx, t, o.a).is_truthy();
      {
        auto r = ctx.call1(o.a, t);
        if (!r) return fail(r.error());
        return r->is_truthy();
      }
    case Tag::FalsyKey: return !value_under(ctx, t, o.a).is_truthy();
    case Tag::Compare: return compare_values(ctx.vm, value_under(ctx, t, o.a), o.op, o.b);
    default: return false;
  }
}

// --- Rebuilding ---

VMValue new_seq(Ctx& ctx, VVec data, SeqKind kind) {
  // The new object is pinned at once, so it survives allocations made later in the rebuild.
  return ctx.pin(VMValue::heap(ctx.vm.alloc(SeqData{std::move(data), kind})));
}

VMValue new_map(Ctx& ctx, VMap map) { return ctx.pin(VMValue::heap(ctx.vm.alloc(MapObj{std::move(map)}))); }

VMValue new_set(Ctx& ctx, VSet set) { return ctx.pin(VMValue::heap(ctx.vm.alloc(SetObj{std::move(set)}))); }

// The key's canonical form may be a new object, hence the pin.
VMValue canonical(Ctx& ctx, VMValue k) { return ctx.pin(ctx.vm.canonicalize_key(k)); }

// Leaves m as it is and returns the extended map, which is no heap object until new_map stores it.
// The key is pinned here, v is not.
VMap map_with(Ctx& ctx, const VMap& m, VMValue k, VMValue v) { return m.insert(canonical(ctx, k), v); }

}  // namespace qv::optics

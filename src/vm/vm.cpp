// VM state: construction, globals, allocation wrappers, key canonicalisation
// and the roots of collection.
#include "vm/vm.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "heap/refs.hpp"
#include "vm/numeric.hpp"

namespace qv {

namespace {

// Sets up a machine's starting state and then stands between running code and the heap. The
// constructor binds natives, built-in effects and optics as globals; later allocations go through
// wrappers that may collect before they store. A collection keeps what collect_roots lists plus
// the keys a wrapper adds for an object not stored yet, so a value held only in a C++ local needs
// a RootGuard. Map keys pass through canonicalize_key on both insertion and lookup, so that both
// sides use the same form.
struct BuiltinEffect {
  const char* name;
  EffectId id;
  // Each pair is an operation's name and its argument count: println takes 1, read-line takes 0.
  std::vector<std::pair<const char*, uint8_t>> ops;
};

const std::vector<BuiltinEffect>& builtin_effects() {
  static const std::vector<BuiltinEffect> effects = {
      {"exn", kExnEffect, {{"raise", 1}}},
      {"console", kConsoleEffect, {{"print", 1}, {"println", 1}, {"read-line", 0}}},
      {"random", kRandomEffect, {{"rand", 0}, {"rand-int", 1}}},
  };
  return effects;
}

void push_heap_ref(std::vector<HeapKey>& out, const VMValue& v) {
  if (v.is_heap()) out.push_back(v.key());
}

}  // namespace

VM::VM(std::span<const NativeEntry> builtins) : natives(builtins.begin(), builtins.end()) {
  heap.set_budget(&host);
  heap.set_prototype_tracer(&prototype_life_);
  // These take the path that does not collect: collect_roots lists all five optic keys, and they
  // are all set only after the last of these lines.
  optic_each = heap.alloc_no_gc(OpticKind{optic::Each{}});
  optic_vals = heap.alloc_no_gc(OpticKind{optic::Vals{}});
  optic_keys = heap.alloc_no_gc(OpticKind{optic::Keys{}});
  optic_deep = heap.alloc_no_gc(OpticKind{optic::Deep{}});
  optic_some = heap.alloc_no_gc(OpticKind{optic::Some{}});

  for (const NativeEntry& n : natives) {
    if (!n.doc.empty()) docs[interner.intern(n.name)] = DocEntry{std::string(n.doc), DefKind::Native, {}};
  }
  stack.reserve(1024);
  frames.reserve(64);
  handlers.reserve(16);

  // On an empty global table, rows with distinct names get slots equal to their row numbers. A
  // repeated name reuses its first slot, and the later row's value wins.
  for (size_t i = 0; i < natives.size(); ++i)
    set_global(interner.intern(natives[i].name), VMValue::native(static_cast<uint16_t>(i)));
  // The size test comes first, so that a short or empty native table gives false instead of being
  // indexed past its end.
  element_rows_ = natives.size() > std::max(kNativeNth, kNativeGet) && natives[kNativeNth].name == "nth" &&
                  natives[kNativeGet].name == "get";
  // Plain natives: their result is on the stack when the call returns.
  owned_rows_ = natives.size() > std::max({kNativeAssoc, kNativeConj, kNativeContains}) &&
                natives[kNativeAssoc].name == "assoc" && natives[kNativeConj].name == "conj" &&
                natives[kNativeContains].name == "contains?" && natives[kNativeAssoc].func &&
                natives[kNativeConj].func && natives[kNativeContains].func;

  // Effects are bound after the natives, so an effect that shares a native's name replaces its
  // value in the same slot.
  for (const BuiltinEffect& e : builtin_effects()) {
    uint32_t name = interner.intern(e.name);
    Effect eff{e.id, name, {}};
    for (const auto& [op, arity] : e.ops) eff.ops.push_back(EffectOp{interner.intern(op), arity});
    set_global(name, VMValue::heap(heap.alloc_no_gc(std::move(eff))));
  }

  const std::pair<const char*, HeapKey> optic_globals[] = {
      {"each", optic_each}, {"_vals", optic_vals}, {"_keys", optic_keys},
      {"deep", optic_deep}, {"DEEP", optic_deep},  {"_some", optic_some},
  };
  for (const auto& [name, key] : optic_globals) set_global(interner.intern(name), VMValue::heap(key));
}

// --- Globals ---

std::optional<VMValue> VM::get_global(uint32_t sym) const {
  auto it = global_index.find(sym);
  if (it == global_index.end()) return std::nullopt;
  return globals[it->second];
}

// A new symbol gets the current size of globals as its slot, which push_back then fills: with 3
// globals, the fourth lands in slot 3. Redefinition writes into the existing slot, so slot numbers
// held elsewhere stay valid.
void VM::set_global(uint32_t sym, VMValue v) {
  auto [it, added] = global_index.try_emplace(sym, static_cast<uint32_t>(globals.size()));
  if (added) {
    globals.push_back(v);
  } else {
    globals[it->second] = v;
  }
}

uint32_t VM::add_prototype(Prototype p) {
  uint32_t at = reserve_prototypes(1);
  prototypes[at] = std::move(p);
  return at;
}

Result<uint16_t, VMError> VM::register_dynamic_native(std::string_view name, HostNative fn) {
  // Host natives are numbered on from the table's rows: with 10 rows and 2 host natives, the next
  // is 12. Adding rows to natives afterwards would shift that numbering.
  size_t index = natives.size() + dynamic_natives.size();
  if (index >= kClauseSelectNative) return fail(VMError::value_error("too many host natives"));
  dynamic_natives.push_back(DynamicNative{std::string(name), std::make_shared<const HostNative>(std::move(fn))});
  set_global(interner.intern(name), VMValue::native(static_cast<uint16_t>(index)));
  return static_cast<uint16_t>(index);
}

// --- Allocation ---

void VM::maybe_collect(std::span<const HeapKey> extra) {
  // Tested before the roots are gathered, since gathering walks the whole stack and all globals.
  if (!heap.needs_gc()) return;
  std::vector<HeapKey> roots = collect_roots();
  roots.insert(roots.end(), extra.begin(), extra.end());
  heap.maybe_collect(std::move(roots));
}

void VM::collect_now() noexcept {
  if (heap.gc_inhibit_depth() != 0) return;
  // Gathering the roots allocates too, so it belongs inside the try: an exception leaving this
  // noexcept function would terminate the process.
  try {
    heap.collect(collect_roots());
  } catch (const std::bad_alloc&) {
    // Too little memory even to mark: the next collection frees it.
  }
}

HeapKey VM::alloc(HeapObject&& obj) {
  if (heap.needs_gc()) return heap.alloc(std::move(obj), collect_roots());
  return heap.alloc_no_gc(std::move(obj));
}

VMValue VM::alloc_string(std::string_view text) { return alloc_string(SharedString(text)); }

VMValue VM::alloc_string(SharedString text) {
  // Collecting comes before the string is stored, because the new object is in no root yet. The
  // text itself refers to no heap object, so no extra keys are needed.
  maybe_collect();
  return VMValue::heap(heap.alloc_no_gc(StringObj{std::move(text)}));
}

VMValue VM::alloc_string_constant(std::string_view text) {
  return VMValue::heap(heap.alloc_no_gc(StringObj{SharedString(text)}));
}

namespace {

std::vector<HeapKey> refs_of(const HeapObject& obj) {
  std::vector<HeapKey> keys;
  Heap::trace_object(obj, keys);
  return keys;
}

// Reads the keys that frames and handlers refer to (for_each_ref) as roots.
struct RootCollector {
  std::vector<HeapKey>& roots;
  void value(const VMValue& v) const { push_heap_ref(roots, v); }
  void key(HeapKey k) const { roots.push_back(k); }
};

}  // namespace

HeapKey VM::intern_seq(SeqData seq) {
  // The sequence is still a C++ value that no root reaches, so its references are passed as extra
  // keys. The check in front avoids copying and tracing it when no collection is due.
  if (heap.needs_gc()) maybe_collect(refs_of(HeapObject(seq)));
  return heap.intern_seq(std::move(seq));
}

HeapKey VM::intern_set(VSet set) {
  if (heap.needs_gc()) maybe_collect(refs_of(HeapObject(SetObj{set})));
  return heap.intern_set(std::move(set));
}

HeapKey VM::intern_map(VMap map) {
  if (heap.needs_gc()) maybe_collect(refs_of(HeapObject(MapObj{map})));
  return heap.intern_map(std::move(map));
}

VMValue VM::make_seq(VVec items, SeqKind kind) {
  return VMValue::heap(alloc(SeqData{std::move(items), kind}));
}

VMValue VM::make_list(std::vector<VMValue> items) {
  return make_seq(VVec::from_range(items.begin(), items.end()), SeqKind::List);
}

// --- Canonical keys ---

VMValue VM::canonicalize_key(VMValue v) {
  if (!v.is_heap()) return v;
  const GcCell* cell = heap.cell(v.key());
  // A key without a live cell, or one whose cell already has a content hash, comes back unchanged.
  if (!cell || cell->has_content_hash()) return v;
  const HeapObject& obj = cell->obj;
  if (const auto* s = std::get_if<StringObj>(&obj)) {
    // The text is copied out before the collection, so that interning does not depend on a
    // reference into the heap.
    SharedString text = s->text;
    RootGuard keep(*this, v);
    maybe_collect();
    return VMValue::heap(heap.intern_string(std::move(text)));
  }
  // The contents are copied into the argument and kept alive by intern_seq, but v itself is not
  // rooted here: a caller that still needs the original object must keep it reachable.
  if (const auto* seq = std::get_if<SeqData>(&obj)) return VMValue::heap(intern_seq(*seq));
  if (const auto* set = std::get_if<SetObj>(&obj)) return VMValue::heap(intern_set(set->set));
  if (const auto* map = std::get_if<MapObj>(&obj)) return VMValue::heap(intern_map(map->map));
  if (const auto* var = std::get_if<VariantInstance>(&obj)) {
    VariantInstance copy = *var;
    if (heap.needs_gc()) maybe_collect(refs_of(HeapObject(copy)));
    return VMValue::heap(heap.intern_variant(std::move(copy)));
  }
  return v;
}

VMap VM::map_insert(const VMap& m, VMValue k, VMValue v) {
  // Canonicalising the key may collect, and v may be held nowhere else. The entries of m are not
  // guarded here, so the caller must keep them reachable.
  RootGuard keep(*this, v);
  return m.insert(canonicalize_key(k), v);
}

std::optional<VMValue> VM::map_get(const VMap& m, VMValue k) {
  // A lookup can collect as well, since the key is canonicalised first.
  const VMValue* found = m.find(canonicalize_key(k));
  if (!found) return std::nullopt;
  return *found;
}

bool VM::values_equal(VMValue a, VMValue b) const { return qv::values_equal(heap, a, b); }

// The pointer leads into the heap object, so it must not be used after that object may have been
// collected.
const SharedString* VM::string_of(VMValue v) const {
  const StringObj* s = object_as<StringObj>(v);
  return s ? &s->text : nullptr;
}

// --- Roots ---

std::vector<HeapKey> VM::collect_roots() const {
  std::vector<HeapKey> roots;
  roots.reserve(stack.size() + globals.size() + 64);
  for (const VMValue& v : stack) push_heap_ref(roots, v);
  for (const VMValue& v : globals) push_heap_ref(roots, v);
  // A frame's closure and its guard's continuation (a tail call inside a
  // handler clause can overwrite the slot that held the continuation; the
  // guard still needs it); a handler's closure and dispatch table.
  RootCollector refs{roots};
  for (const CallFrame& f : frames) for_each_ref(f, refs);
  for (const Handler& h : handlers) for_each_ref(h, refs);
  for (HeapKey k : {optic_each, optic_vals, optic_keys, optic_deep, optic_some}) roots.push_back(k);
  // The prototypes' constants are the collector's to add (PrototypeLife).
  roots.insert(roots.end(), external_roots.begin(), external_roots.end());
  for (HeapKey k : type_registry.singleton_keys()) roots.push_back(k);
  for (const VMValue& v : temp_roots_) push_heap_ref(roots, v);
  roots.insert(roots.end(), recycled_.begin(), recycled_.end());
  return roots;
}

// The mark is taken before the push, so it is the size to return to: a guard made at size 2 grows
// the list to 3 and its destructor cuts it back to 2.
VM::RootGuard::RootGuard(VM& vm, VMValue v) : vm_(vm), mark_(vm.temp_roots_.size()) {
  vm.temp_roots_.push_back(v);
}

VM::RootGuard::RootGuard(VM& vm, std::span<const VMValue> vs) : vm_(vm), mark_(vm.temp_roots_.size()) {
  vm.temp_roots_.insert(vm.temp_roots_.end(), vs.begin(), vs.end());
}

// Cuts off everything above the mark, including values of guards made later, which is why guards
// must end in reverse order.
VM::RootGuard::~RootGuard() { vm_.temp_roots_.resize(mark_); }

}  // namespace qv

// over and sett as stepping natives: the update of a path whose steps each
// name places in the value before them (keys, indices, slices, each, vals,
// keys, some, the focus tests and lenses, deep walks, paths nested in
// paths). The machine makes every call of over's function, of a predicate
// and of a lens's getter and setter in its instruction loop, so collection,
// effects and errors reach inside them as they do inside map.
//
// A Deep step walks the nodes top-down, each node rewritten (by the function,
// or by the rest of the path) before its children, which are those of the
// rewritten node. Every node being walked is a level of its own, so nesting
// costs value-stack slots, never C++ stack, up to the walk's depth bound.
// While the rest of the path rewrites a node, a type error inside it (of a
// step, or raised by a function the machine calls) leaves the node as it
// was: the machine unwinds to the node's level, and asks the machine for the
// type errors of its calls (NativeStep::call_catching).
//
// sett writes its value where over writes the function's; its last step is
// the single-step set, and along the path it reads and writes keys and
// indices as view and the single-step set do.
//
// A First step starts a first-match update: its inner steps are searched in
// order (an Each step's elements, a Deep step's nodes pre-order from the node
// itself, ...) until one reaches a focus, which alone is updated; the
// containers on the way to it are rebuilt as the levels close, each level
// answering whether its search found the focus. Every level searched is a
// level of slots, so the depth of the data costs no C++ stack, and a type
// error here ends the update (unless a deep walk's node below it drops it).
// Steps whose one focus is read or written through the step itself (a key, a
// lens, a nested First) read with view's rules and write with sett's: a
// nested First by calling view and sett, through their frames when they
// call functions of the program. For over, the steps after the First belong
// to the search as well; for sett, they are written by the path set at the
// focus found.
//
// The frame's slots:
//   [fp+0] the optic   [fp+1] the function (over) or value (sett)
//   [fp+2] the target
//   [fp+3] the path's steps: a vector of optic designators, nil for the
//          optic itself as the one step
//   [fp+4] the number of steps   [fp+5] the number of open levels
//   [fp+6] the level whose node a type error leaves as it was (0: none)
//   [fp+7] whether the first-match level that closed last found its focus
// then one level of seven slots for every step being updated (and for every
// node of a deep walk), outermost first:
//   T      the value the step is applied to (a deep walk's node)
//   OUT    the update being built (a new container only this frame holds)
//   POS    the focus being updated (a position, a field index)
//   AUX    the foci of a map or set, as a vector ([k v k v ...] for a map);
//          while a deep walk's node is rewritten by the rest of the path,
//          the level whose node a type error left as it was before
//   PHASE  what the level waits for (Phase)
//   STEP   the level's step, an optic designator
//   INDEX  the step's position in the path
// A path with a First step is made one vector at entry: the First step,
// then the steps of its inner optic (paths spliced in; for sett with steps
// after it, nested First steps spliced in as well), then, for sett, nil to
// mark where the search ends, then the steps after it. A first-match level
// has the same seven slots: T the value searched, OUT the value a
// predicate's answer writes back (or a map entry's value under the key
// replaced), POS the focus or child tried, AUX a map's entries, a range's
// end or the key written, STEP nil at the search's end.
#include <array>
#include <string_view>
#include <vector>

#include "natives/args.hpp"
#include "natives/coll.hpp"
#include "heap/native_rows.hpp"
#include "natives/optics_core.hpp"
#include "natives/optics_natives.hpp"
#include "natives/optics_set.hpp"
#include "natives/optics_view.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

using optics::Optic;
using optics::Tag;

constexpr uint32_t kOptic = 0, kFn = 1, kTarget = 2, kSteps = 3, kCount = 4, kDepth = 5, kDrop = 6, kFound = 7,
                   kFixed = 8;
constexpr uint32_t kT = 0, kOut = 1, kPos = 2, kAux = 3, kPhase = 4, kStep = 5, kIndex = 6, kLevelSlots = 7;
// The steps that receive a call's value: the engine's, or the function's on
// the target itself (an empty path).
constexpr uint32_t kAnswer = 1, kWhole = 2;

// kAwaitNode: a deep walk's node rewritten; kWalk: its children walked;
// kAwaitFirst: a First step's search done.
// The first-match levels: kFirstEnter, then kFirstFocus (the one step's
// focus read), kFirstWrite (the value written at the focus: f's, or the
// path set's of the steps after the search), kFirstSet (written back through
// the step), kFirstTest (a test's predicate), kFirstPass (the rest's answer
// is the level's), kFirstHead (a single-focus step's focus read),
// kFirstThrough (the rest searched there), kFirstNode (the rest searched on
// a Deep step's node), kFirstKid (a child node searched), kFirstEach (the
// rest searched on an element, value or key).
enum Phase : int64_t {
  kEnter,
  kAwaitPred,
  kAwaitGet,
  kAwaitChild,
  kAwaitSet,
  kAwaitNode,
  kWalk,
  kAwaitFirst,
  kFirstEnter,
  kFirstFocus,
  kFirstWrite,
  kFirstSet,
  kFirstTest,
  kFirstPass,
  kFirstHead,
  kFirstThrough,
  kFirstNode,
  kFirstKid,
  kFirstEach
};

// What a level does next: a call (its callee and arguments pushed), a value
// for the level below, the update of one focus, or nothing more until the
// level it has opened above itself finishes.
struct Action {
  enum class Kind : uint8_t { Call, Finish, Descend, Opened } kind = Kind::Finish;
  VMValue value;
  uint32_t argc = 0;
};

Action finish(VMValue v) { return Action{Action::Kind::Finish, v, 0}; }
Action descend(VMValue v) { return Action{Action::Kind::Descend, v, 0}; }
Action opened() { return Action{Action::Kind::Opened, VMValue(), 0}; }

// A step that calls a predicate (not a lens): its call answers a test.
bool tests_by_call(const Optic& o) { return o.tag != Tag::Custom && optics::calls_user(o); }

struct UpdateMachine {
  VM& vm;
  const NativeFrame& frame;
  bool set = false;  // sett's machine, else over's

  VMValue& slot(uint32_t i) const { return vm.stack[frame.fp + i]; }
  size_t count() const { return static_cast<size_t>(slot(kCount).i()); }
  size_t depth() const { return static_cast<size_t>(slot(kDepth).i()); }
  size_t level_base() const { return size_t{frame.fp} + kFixed + (depth() - 1) * kLevelSlots; }
  VMValue& lv(uint32_t i) const { return vm.stack[level_base() + i]; }
  size_t pos() const { return static_cast<size_t>(lv(kPos).i()); }
  void set_pos(size_t p) const { lv(kPos) = VMValue::integer(static_cast<int64_t>(p)); }
  size_t index() const { return static_cast<size_t>(lv(kIndex).i()); }
  bool last() const { return index() + 1 == count(); }

  // The step of the innermost open level, decoded (none past a search's end).
  Result<void, VMError> step(Optic& o) const {
    if (lv(kStep).is_nil()) return {};
    return optics::decode(vm, lv(kStep), o);
  }

  Result<Action, VMError> call(std::initializer_list<VMValue> args, VMValue callee, Phase phase) const {
    if (auto r = vm.grow_stack(args.size() + 1); !r) return fail(r.error());
    lv(kPhase) = VMValue::integer(phase);
    for (VMValue a : args) vm.stack.push_back(a);
    vm.stack.push_back(callee);
    return Action{Action::Kind::Call, VMValue(), static_cast<uint32_t>(args.size())};
  }

  // A level for the step at position i, applied to t.
  Result<void, VMError> open(VMValue t, size_t i) const {
    if (auto r = vm.grow_stack(kLevelSlots); !r) return fail(r.error());
    VMValue steps = slot(kSteps), designator = slot(kOptic);
    if (!steps.is_nil()) designator = vm.seq_of(steps)->data[i];
    slot(kDepth) = VMValue::integer(static_cast<int64_t>(depth() + 1));
    const std::array<VMValue, kLevelSlots> level{t,          VMValue::nil(), VMValue::integer(0),
                                                 VMValue::nil(), VMValue::integer(kEnter), designator,
                                                 VMValue::integer(static_cast<int64_t>(i))};
    vm.stack.append(level.data(), level.data() + kLevelSlots);
    return {};
  }
  // A level for the next step of the path.
  Result<void, VMError> open_next(VMValue t) const { return open(t, depth() == 0 ? 0 : index() + 1); }

  void close() const {
    vm.stack.resize(level_base());
    slot(kDepth) = VMValue::integer(static_cast<int64_t>(depth() - 1));
  }

  // over's texts for a step inside a path are its own; sett's are those of the last step.
  std::unexpected<VMError> wrong(std::string_view last_text, std::string_view inner_text) const {
    return type_error(last() || set ? last_text : inner_text);
  }

  // A key or index step of sett reads and writes as view and the single-step set.
  Result<Action, VMError> read_then(const Optic& o, VMValue t) const {
    optics::Ctx ctx(vm);
    auto v = optics::view(ctx, o, t);
    if (!v) return fail(v.error());
    return descend(*v);
  }

  Result<Action, VMError> write(const Optic& o, VMValue v, VMValue t) const {
    optics::Ctx ctx(vm);
    auto r = optics::set_step(ctx, o, v, t);
    if (!r) return fail(r.error());
    return finish(*r);
  }

  // --- Entering a level: its first focus, or its value at once ---

  Result<Action, VMError> enter(const Optic& o) const {
    VMValue t = lv(kT);
    if (o.tag == Tag::First) {  // its search, from the step after it
      lv(kPhase) = VMValue::integer(kAwaitFirst);
      if (auto r = open_first(t, index() + 1); !r) return fail(r.error());
      return opened();
    }
    if (set && last() && !optics::calls_user(o)) return write(o, slot(kFn), t);
    if (set && last() && o.tag == Tag::Custom) return call({t, slot(kFn)}, o.b, kAwaitSet);
    if (set && (o.tag == Tag::Key || o.tag == Tag::Index)) return read_then(o, t);
    if (set && o.tag == Tag::Keys) return type_error("set not supported for keys optic");
    switch (o.tag) {
      case Tag::Key: return enter_key(o, t);
      case Tag::Index: {
        const SeqData* s = vm.seq_of(t);
        if (!s) return wrong("index optic requires a sequence", "index requires sequence");
        auto p = optics::index_position(o.index, s->data.size());
        if (!p) return finish(t);
        set_pos(*p);
        return descend(s->data[*p]);
      }
      case Tag::Slice:
      case Tag::Each: return enter_range(o, t);
      case Tag::Vals:
      case Tag::Keys: return enter_map(o, t);
      case Tag::Some: return t.is_nil() ? finish(t) : descend(t);
      case Tag::Deep: return enter_node(t);
      case Tag::Custom: return call({t}, o.a, kAwaitGet);
      case Tag::Filtered:
      case Tag::When:
        if (o.mode == optics::PredMode::Call) return call({t}, o.a, kAwaitPred);
        [[fallthrough]];
      default: {  // the focus tests that call nothing
        optics::Ctx ctx(vm);
        auto h = optics::test_holds(ctx, o, t);
        if (!h) return fail(h.error());
        return *h ? descend(t) : finish(t);
      }
    }
  }

  Result<Action, VMError> enter_key(const Optic& o, VMValue t) const {
    if (t.is_nil() && last()) return descend(t);
    if (const MapObj* m = vm.object_as<MapObj>(t)) {
      VMap map = m->map;  // the lookup may allocate the key's canonical twin
      return descend(vm.map_get(map, o.a).value_or(VMValue::nil()));
    }
    if (const VariantInstance* inst = vm.object_as<VariantInstance>(t)) {
      auto field = optics::variant_field(vm, *inst, o.a);
      if (!field) return finish(t);
      set_pos(field->index);
      return descend(field->value);
    }
    return wrong("key optic requires a map or variant", "key requires map or variant");
  }

  // Slice and Each over a sequence (an each step last also over a set): the
  // foci in order, written into a copy.
  Result<Action, VMError> enter_range(const Optic& o, VMValue t) const {
    bool each = o.tag == Tag::Each;
    const SeqData* s = vm.seq_of(t);
    if (!s && each && last() && !set) {
      if (const SetObj* set = vm.object_as<SetObj>(t)) {
        auto items = paid_vector(vm, set->set.begin(), set->set.end());
        if (!items) return fail(std::move(items.error()));
        lv(kAux) = vm.make_seq(std::move(*items), SeqKind::Vector);
        lv(kOut) = VMValue::heap(vm.alloc(SetObj{vm.heap.empty_set()}));
        return next_focus();
      }
    }
    if (!s) {
      if (each && set) return type_error("each optic requires a sequence");
      if (each) return wrong("each optic requires a sequence or set", "each requires sequence");
      return type_error("slice optic requires a sequence");
    }
    optics::Range r = each ? optics::Range{0, static_cast<int64_t>(s->data.size())} : optics::slice_range(o, s->data.size());
    lv(kOut) = vm.make_seq(s->data, s->kind());
    lv(kAux) = VMValue::integer(r.end);
    set_pos(static_cast<size_t>(r.start));
    return next_focus();
  }

  Result<Action, VMError> enter_map(const Optic& o, VMValue t) const {
    const MapObj* m = vm.object_as<MapObj>(t);
    if (!m) {
      if (o.tag == Tag::Vals) return wrong("vals optic requires a map", "vals requires map");
      return type_error("keys optic requires a map");
    }
    VVec entries;
    for (const auto& [k, v] : m->map) {
      entries.push_back_inplace(k);
      entries.push_back_inplace(v);
    }
    VMap out = o.tag == Tag::Vals ? m->map : vm.heap.empty_map();
    lv(kAux) = vm.make_seq(std::move(entries), SeqKind::Vector);
    lv(kOut) = VMValue::heap(vm.alloc(MapObj{std::move(out)}));
    return next_focus();
  }

  // The focus at the level's position, or the update built once all are done.
  Result<Action, VMError> next_focus() const {
    size_t p = pos();
    VMValue aux = lv(kAux);
    if (aux.is_int()) {  // a range of a sequence
      if (p >= static_cast<size_t>(aux.i())) return finish(lv(kOut));
      return descend(vm.seq_of(lv(kT))->data[p]);
    }
    const VVec& foci = vm.seq_of(aux)->data;
    bool map = vm.object_as<MapObj>(lv(kOut)) != nullptr;
    size_t at = map ? 2 * p : p;
    if (at >= foci.size()) return finish(lv(kOut));
    Optic o;
    if (auto r = step(o); !r) return fail(r.error());
    return descend(map && o.tag == Tag::Vals ? foci[at + 1] : foci[at]);
  }

  // --- A deep walk: a level for every node on the way down ---

  // A node reached: rewritten by the function, or by the rest of the path
  // with type errors leaving it as it was.
  Result<Action, VMError> enter_node(VMValue t) const {
    if (depth() > optics::kMaxWalkDepth) return fail(VMError::value_error(std::string(optics::kWalkText)));
    if (last()) return call({t}, slot(kFn), kAwaitNode);
    lv(kAux) = slot(kDrop);
    slot(kDrop) = VMValue::integer(static_cast<int64_t>(depth()));
    lv(kPhase) = VMValue::integer(kAwaitNode);
    if (auto r = open(t, index() + 1); !r) return fail(r.error());
    return Action{Action::Kind::Opened, VMValue(), 0};
  }

  // The node rewritten as n: its children are walked next, each at a level
  // of its own, into a copy of n.
  Result<Action, VMError> walk_node(VMValue n) const {
    if (!last()) slot(kDrop) = lv(kAux);
    lv(kT) = n;
    lv(kAux) = VMValue::nil();
    if (const SeqData* s = vm.seq_of(n)) {
      lv(kOut) = vm.make_seq(s->data, s->kind());
    } else if (const MapObj* m = vm.object_as<MapObj>(n)) {
      VVec entries;
      for (const auto& [k, v] : m->map) {
        entries.push_back_inplace(k);
        entries.push_back_inplace(v);
      }
      VMap copy = m->map;
      lv(kAux) = vm.make_seq(std::move(entries), SeqKind::Vector);
      lv(kOut) = VMValue::heap(vm.alloc(MapObj{std::move(copy)}));
    } else if (const VariantInstance* inst = vm.object_as<VariantInstance>(n)) {
      lv(kOut) = vm.make_seq(VVec::from_range(inst->fields.begin(), inst->fields.end()), SeqKind::Vector);
    } else {
      return finish(n);
    }
    lv(kPhase) = VMValue::integer(kWalk);
    set_pos(0);
    return next_child();
  }

  Result<Action, VMError> next_child() const {
    size_t p = pos();
    VMValue t = lv(kT);
    VMValue child;
    if (VMValue aux = lv(kAux); !aux.is_nil()) {  // a map's entries
      const VVec& entries = vm.seq_of(aux)->data;
      if (2 * p >= entries.size()) return finish(lv(kOut));
      child = entries[2 * p + 1];
    } else if (const SeqData* s = vm.seq_of(t)) {
      if (p >= s->data.size()) return finish(lv(kOut));
      child = s->data[p];
    } else {
      const VariantInstance* inst = vm.object_as<VariantInstance>(t);
      if (p >= inst->fields.size()) return finish(rebuilt_variant());
      child = inst->fields[p];
    }
    if (auto r = open(child, index()); !r) return fail(r.error());
    return Action{Action::Kind::Opened, VMValue(), 0};
  }

  // A child walked: written into the copy.
  Result<Action, VMError> absorb_child(VMValue v) const {
    size_t p = pos();
    if (VMValue aux = lv(kAux); !aux.is_nil()) {
      VMValue k = vm.seq_of(aux)->data[2 * p];
      vm.for_write<MapObj>(lv(kOut))->map.insert_inplace(k, v);
    } else {
      vm.for_write<SeqData>(lv(kOut))->data.set_inplace(p, v);
    }
    set_pos(p + 1);
    return next_child();
  }

  VMValue rebuilt_variant() const {
    const VVec& fields = vm.seq_of(lv(kOut))->data;
    VariantInstance inst{vm.object_as<VariantInstance>(lv(kT))->tag, std::vector<VMValue>(fields.begin(), fields.end())};
    return VMValue::heap(vm.heap.intern_variant(std::move(inst)));  // never collects
  }

  // A type error while the rest of the path rewrote a node: back to the
  // node's level, the node as it was. False when no node is being rewritten.
  bool drop_to_node() const {
    auto at = static_cast<size_t>(slot(kDrop).i());
    if (at == 0) return false;
    vm.stack.resize(size_t{frame.fp} + kFixed + at * kLevelSlots);
    slot(kDepth) = VMValue::integer(static_cast<int64_t>(at));
    return true;
  }

  // --- A focus updated: its new value written back ---

  Result<Action, VMError> absorb(const Optic& o, VMValue r) const {
    VMValue t = lv(kT);
    if (set && (o.tag == Tag::Key || o.tag == Tag::Index)) return write(o, r, t);
    switch (o.tag) {
      case Tag::Key: {
        if (t.is_nil()) return finish(VMValue::heap(vm.alloc(MapObj{vm.map_insert(vm.heap.empty_map(), o.a, r)})));
        if (const MapObj* m = vm.object_as<MapObj>(t)) {
          VMap map = m->map;
          return finish(VMValue::heap(vm.alloc(MapObj{vm.map_insert(map, o.a, r)})));
        }
        optics::Ctx ctx(vm);
        return finish(optics::variant_with_field(ctx, t, static_cast<uint8_t>(pos()), r));
      }
      case Tag::Index: {
        const SeqData* s = vm.seq_of(t);
        return finish(vm.make_seq(s->data.set(pos(), r), s->kind()));
      }
      case Tag::Slice:
      case Tag::Each:
      case Tag::Vals:
      case Tag::Keys: return absorb_focus(o, r);
      case Tag::Custom: return call({t, r}, o.b, kAwaitSet);
      default: return finish(r);  // Some and the focus tests
    }
  }

  Result<Action, VMError> absorb_focus(const Optic& o, VMValue r) const {
    size_t p = pos();
    VMValue out = lv(kOut);
    // Canonical keys may be new objects: made before the output is looked up.
    if (vm.seq_of(out)) {
      vm.for_write<SeqData>(out)->data.set_inplace(p, r);
    } else if (vm.object_as<SetObj>(out)) {
      VMValue e = vm.canonicalize_key(r);
      vm.for_write<SetObj>(out)->set.insert_inplace(e);
    } else {
      const VVec& foci = vm.seq_of(lv(kAux))->data;
      VMValue k = foci[2 * p], v = foci[2 * p + 1];
      if (o.tag == Tag::Vals) {
        vm.for_write<MapObj>(out)->map.insert_inplace(k, r);
      } else {
        VMValue key = vm.canonicalize_key(r);
        vm.for_write<MapObj>(out)->map.insert_inplace(key, v);
      }
    }
    set_pos(p + 1);
    return next_focus();
  }

  // --- The first-match update: levels that answer whether they found ---

  // A first-match level for the step at position i (none at the end of
  // the path), applied to t.
  Result<void, VMError> open_first(VMValue t, size_t i) const {
    if (i < count()) {
      if (auto r = open(t, i); !r) return r;
    } else {
      if (auto r = open(t, 0); !r) return r;
      lv(kStep) = VMValue::nil();
      lv(kIndex) = VMValue::integer(static_cast<int64_t>(i));
    }
    lv(kPhase) = VMValue::integer(kFirstEnter);
    return {};
  }

  Action found(VMValue v) const {
    slot(kFound) = VMValue::integer(1);
    return finish(v);
  }
  // No focus: the level's value as it was.
  Action missed() const {
    slot(kFound) = VMValue::integer(0);
    return finish(lv(kT));
  }
  bool was_found() const { return slot(kFound).i() != 0; }

  // Where the level's search ends: at the end of the path (over), at the nil
  // that marks it (sett).
  size_t search_end() const {
    if (!set) return count();
    const VVec& steps = vm.seq_of(slot(kSteps))->data;
    size_t i = index();
    while (i < steps.size() && !steps[i].is_nil()) ++i;
    return i;
  }

  // A first-match level above this one for the next step, on x.
  Result<Action, VMError> open_rest(VMValue x, Phase phase) const {
    lv(kPhase) = VMValue::integer(phase);
    if (auto r = open_first(x, index() + 1); !r) return fail(r.error());
    return opened();
  }

  Result<Action, VMError> first_enter(const Optic& o) const {
    size_t end = search_end(), i = index();
    VMValue t = lv(kT);
    if (i == end) return write_at(o, t);
    if (i + 1 == end) return set ? read(o, t, kFirstFocus) : over_one(o, t);
    switch (o.tag) {
      case Tag::Filtered:
      case Tag::When:
      case Tag::FalsyKey:
      case Tag::Compare: {
        if (tests_by_call(o)) return call({t}, o.a, kFirstTest);
        Result<bool, VMError> h = false;
        {
          optics::Ctx ctx(vm);  // holds a slot of the stack: gone before a level opens
          h = optics::test_holds(ctx, o, t);
        }
        if (!h) return fail(h.error());
        return *h ? open_rest(t, kFirstPass) : missed();
      }
      case Tag::Deep: return open_rest(t, kFirstNode);
      case Tag::Each:
      case Tag::Slice:
      case Tag::Vals:
      case Tag::Keys: return first_each(o, t);
      default: return read(o, t, kFirstHead);  // Key, Index, Some, Custom, First
    }
  }

  // The one focus of a step on t, read with view's rules; a nested First
  // through view's frame when its search calls the program.
  Result<Action, VMError> read(const Optic& o, VMValue t, Phase phase) const {
    if (optics::calls_user(o)) return call({t}, o.a, phase);
    VMValue v;
    if (o.tag == Tag::First) {
      std::array<VMValue, 2> args{lv(kStep), t};
      auto quick = native_view_quick(vm, args);
      if (!quick) return fail(quick.error());
      if (!*quick) return call({lv(kStep), t}, VMValue::native(kNativeView), phase);
      v = **quick;
    } else {
      optics::Ctx ctx(vm);
      auto r = optics::view(ctx, o, t);
      if (!r) return fail(r.error());
      v = *r;
    }
    return phase == kFirstFocus ? first_focus(o, v) : head_focus(o, v);
  }

  // A read's call answered: a predicate's answer is the value or nothing.
  VMValue read_answer(const Optic& o, VMValue v) const {
    if (!tests_by_call(o)) return v;
    return v.is_truthy() ? lv(kT) : VMValue::nil();
  }

  // over's search of one last step: the first element, value or key, the
  // node itself, else the step's one focus.
  Result<Action, VMError> over_one(const Optic& o, VMValue t) const {
    switch (o.tag) {
      case Tag::Each:
      case Tag::Slice: {
        const SeqData* s = vm.seq_of(t);
        if (!s) return missed();
        auto n = static_cast<int64_t>(s->data.size());
        optics::Range r = o.tag == Tag::Each ? optics::Range{0, n} : optics::slice_range(o, s->data.size());
        if (r.empty()) return missed();
        set_pos(static_cast<size_t>(r.start));
        return write_at(o, s->data[pos()]);
      }
      case Tag::Vals:
      case Tag::Keys: {
        const MapObj* m = vm.object_as<MapObj>(t);
        if (!m || m->map.empty()) return missed();
        VMValue k = m->map.begin()->first, v = m->map.begin()->second;
        lv(kAux) = k;
        lv(kOut) = v;
        return write_at(o, o.tag == Tag::Vals ? v : k);
      }
      case Tag::Deep: return write_at(o, t);
      default: return read(o, t, kFirstFocus);
    }
  }

  // The first focus of the last step read: nil is none. sett writes a
  // sequence's element and a map's value in place, the others through the step.
  Result<Action, VMError> first_focus(const Optic& o, VMValue first) const {
    if (first.is_nil()) return missed();
    if (!set) return write_at(o, first);
    VMValue t = lv(kT);
    switch (o.tag) {
      case Tag::Keys: return type_error("set not supported for keys optic");
      case Tag::Deep: return write_at(o, t);
      case Tag::Each:
      case Tag::Slice: {
        const SeqData* s = vm.seq_of(t);
        if (!s) return type_error(o.tag == Tag::Each ? "each optic requires a sequence" : "slice optic requires a sequence");
        set_pos(o.tag == Tag::Each ? 0 : static_cast<size_t>(optics::slice_range(o, s->data.size()).start));
        return write_at(o, first);
      }
      case Tag::Vals:
        lv(kAux) = vm.object_as<MapObj>(t)->map.begin()->first;  // the search read a value of this map
        return write_at(o, first);
      default: return write_at(o, first);
    }
  }

  // What is written at the focus x: f of it (over); the value, or the path
  // set of the steps after the search on x (sett).
  Result<Action, VMError> write_at(const Optic& o, VMValue x) const {
    if (!set) return call({x}, slot(kFn), kFirstWrite);
    size_t end = search_end();
    if (end + 1 == count()) return first_written(o, slot(kFn));
    lv(kPhase) = VMValue::integer(kFirstWrite);
    if (auto r = open(x, end + 1); !r) return fail(r.error());
    return opened();
  }

  // The focus's new value w, written into the level's value.
  Result<Action, VMError> first_written(const Optic& o, VMValue w) const {
    if (index() == search_end()) return found(w);  // no step: the value itself
    VMValue t = lv(kT);
    switch (o.tag) {
      case Tag::Each:
      case Tag::Slice: {
        const SeqData* s = vm.seq_of(t);
        return found(vm.make_seq(s->data.set(pos(), w), s->kind()));
      }
      case Tag::Vals:
      case Tag::Keys: {
        VMValue key = o.tag == Tag::Keys ? vm.canonicalize_key(w) : lv(kAux);
        VMap map = vm.object_as<MapObj>(t)->map;
        if (o.tag == Tag::Vals) return found(VMValue::heap(vm.alloc(MapObj{map.insert(key, w)})));
        return found(VMValue::heap(vm.alloc(MapObj{map.erase(lv(kAux)).insert(key, lv(kOut))})));
      }
      case Tag::Deep: return found(w);
      default: return write_back(o, w);
    }
  }

  // w written back through a single-focus step with sett's rules; a nested
  // First by calling sett.
  Result<Action, VMError> write_back(const Optic& o, VMValue w) const {
    VMValue t = lv(kT);
    if (o.tag == Tag::Custom) return call({t, w}, o.b, kFirstSet);
    if (tests_by_call(o)) {
      lv(kOut) = w;
      return call({t}, o.a, kFirstSet);
    }
    if (o.tag == Tag::First) return call({lv(kStep), w, t}, VMValue::native(kNativeSett), kFirstSet);
    optics::Ctx ctx(vm);
    auto r = optics::set_step(ctx, o, w, t);
    if (!r) return fail(r.error());
    return found(*r);
  }

  // A single-focus step before more steps: its focus searched by the rest.
  // A nil focus is none, but over goes on into nil under a key or index.
  Result<Action, VMError> head_focus(const Optic& o, VMValue focus) const {
    bool place = !set && (o.tag == Tag::Key || o.tag == Tag::Index);
    if (focus.is_nil() && !place) return missed();
    return open_rest(focus, kFirstThrough);
  }

  // AUX holds a map's entries ([k v k v ...]), else nil or a range's end.
  bool by_entries() const { return !lv(kAux).is_nil() && !lv(kAux).is_int(); }

  // The level's value with its child or focus at POS replaced by r.
  VMValue with_child(VMValue r) const {
    VMValue t = lv(kT);
    size_t p = pos();
    if (by_entries()) {
      VMValue k = vm.seq_of(lv(kAux))->data[2 * p];
      VMap map = vm.object_as<MapObj>(t)->map;
      return VMValue::heap(vm.alloc(MapObj{map.insert(k, r)}));
    }
    if (const SeqData* s = vm.seq_of(t)) return vm.make_seq(s->data.set(p, r), s->kind());
    optics::Ctx ctx(vm);
    return optics::variant_with_field(ctx, t, static_cast<uint8_t>(p), r);
  }

  VMValue entries_of(const MapObj& m) const {
    VVec entries;
    for (const auto& [k, v] : m.map) {
      entries.push_back_inplace(k);
      entries.push_back_inplace(v);
    }
    return vm.make_seq(std::move(entries), SeqKind::Vector);
  }

  // No focus at a Deep step's node itself: its children (a sequence's
  // elements, a map's values, a variant's fields) searched in turn.
  Result<Action, VMError> node_children() const {
    VMValue t = lv(kT);
    if (const MapObj* m = vm.object_as<MapObj>(t)) {
      lv(kAux) = entries_of(*m);
    } else if (!vm.seq_of(t) && !vm.object_as<VariantInstance>(t)) {
      return missed();
    }
    return next_kid(0);
  }

  Result<Action, VMError> next_kid(size_t p) const {
    set_pos(p);
    VMValue t = lv(kT), child;
    if (by_entries()) {
      const VVec& entries = vm.seq_of(lv(kAux))->data;
      if (2 * p >= entries.size()) return missed();
      child = entries[2 * p + 1];
    } else if (const SeqData* s = vm.seq_of(t)) {
      if (p >= s->data.size()) return missed();
      child = s->data[p];
    } else {
      const VariantInstance* inst = vm.object_as<VariantInstance>(t);
      if (p >= inst->fields.size()) return missed();
      child = inst->fields[p];
    }
    // The child is a node of the same Deep step.
    lv(kPhase) = VMValue::integer(kFirstKid);
    if (auto r = open_first(child, index()); !r) return fail(r.error());
    return opened();
  }

  // Each, Slice, Vals or Keys before more steps: the rest searched on each
  // focus in turn.
  Result<Action, VMError> first_each(const Optic& o, VMValue t) const {
    if (o.tag == Tag::Vals || o.tag == Tag::Keys) {
      const MapObj* m = vm.object_as<MapObj>(t);
      if (!m) return missed();
      lv(kAux) = entries_of(*m);
      return next_each(o, 0);
    }
    const SeqData* s = vm.seq_of(t);
    if (!s) return missed();
    auto n = static_cast<int64_t>(s->data.size());
    optics::Range r = o.tag == Tag::Each ? optics::Range{0, n} : optics::slice_range(o, s->data.size());
    if (r.empty()) return missed();
    lv(kAux) = VMValue::integer(r.end);
    return next_each(o, static_cast<size_t>(r.start));
  }

  Result<Action, VMError> next_each(const Optic& o, size_t p) const {
    set_pos(p);
    VMValue x;
    if (by_entries()) {
      const VVec& entries = vm.seq_of(lv(kAux))->data;
      if (2 * p >= entries.size()) return missed();
      x = entries[o.tag == Tag::Vals ? 2 * p + 1 : 2 * p];
    } else {
      if (static_cast<int64_t>(p) >= lv(kAux).i()) return missed();
      x = vm.seq_of(lv(kT))->data[p];
    }
    return open_rest(x, kFirstEach);
  }

  Result<Action, VMError> each_found(const Optic& o, VMValue r) const {
    if (o.tag == Tag::Keys) return type_error("set not supported for keys optic");
    return found(with_child(r));
  }

  // --- The loop: levels opened, answered and closed until a call or the end ---

  // What the innermost level does with what it waited for.
  Result<Action, VMError> answer(const Optic& o, VMValue incoming) const {
    switch (lv(kPhase).i()) {
      case kEnter: return enter(o);
      case kAwaitPred: return incoming.is_truthy() ? descend(lv(kT)) : finish(lv(kT));
      case kAwaitGet: return descend(incoming);
      case kAwaitChild: return absorb(o, incoming);
      case kAwaitNode: return walk_node(incoming);
      case kWalk: return absorb_child(incoming);
      case kAwaitFirst:
      case kFirstPass: return finish(incoming);
      case kFirstEnter: return first_enter(o);
      case kFirstFocus: return first_focus(o, read_answer(o, incoming));
      case kFirstWrite: return first_written(o, incoming);
      case kFirstSet: return found(tests_by_call(o) ? (incoming.is_truthy() ? lv(kOut) : lv(kT)) : incoming);
      case kFirstTest: return incoming.is_truthy() ? open_rest(lv(kT), kFirstPass) : missed();
      case kFirstHead: return head_focus(o, read_answer(o, incoming));
      case kFirstThrough: return was_found() ? write_back(o, incoming) : missed();
      case kFirstNode: return was_found() ? finish(incoming) : node_children();
      case kFirstKid: return was_found() ? found(with_child(incoming)) : next_kid(pos() + 1);
      case kFirstEach: return was_found() ? each_found(o, incoming) : next_each(o, pos() + 1);
      default: return finish(incoming);  // the setter's value
    }
  }

  // A call's answer goes to kAnswer; inside a node's rewrite its type errors
  // come back there too, as the frame's error.
  NativeStep call_step(uint32_t argc) const {
    if (slot(kDrop).i() == 0) return NativeStep::call(argc, kAnswer);
    return NativeStep::call_catching(argc, kAnswer, NativeStep::Catch::TypeErrors);
  }

  // The node whose rewrite a type error ended, as it was.
  Result<NativeStep, VMError> dropped() const {
    if (!drop_to_node()) return type_error("type error handed back outside a deep walk");
    return run(lv(kT));
  }

  Result<NativeStep, VMError> run(VMValue incoming) const {
    for (;;) {
      Optic o;
      if (auto r = step(o); !r) return fail(r.error());
      Result<Action, VMError> a = answer(o, incoming);
      if (!a && optics::is_type_error(a.error()) && drop_to_node()) {
        incoming = lv(kT);
        continue;
      }
      if (!a) return fail(a.error());
      switch (a->kind) {
        case Action::Kind::Call: return call_step(a->argc);
        case Action::Kind::Opened: incoming = VMValue(); break;
        case Action::Kind::Finish:
          close();
          if (depth() == 0) return NativeStep::done(a->value);
          incoming = a->value;
          break;
        case Action::Kind::Descend:
          lv(kPhase) = VMValue::integer(kAwaitChild);
          if (last() && set) {  // the value is written at the focus
            incoming = slot(kFn);
            break;
          }
          if (last()) {
            auto c = call({a->value}, slot(kFn), kAwaitChild);
            if (!c) return fail(c.error());
            return call_step(1);
          }
          if (auto r = open_next(a->value); !r) return fail(r.error());
          break;
      }
    }
  }
};

// The path of an optic with a First step, as one vector (see the top).
Result<optics::FlatPath, VMError> first_path(VM& vm, bool set, VMValue designator, const Optic& o) {
  auto path = optics::flat_path(vm, designator, o, true);
  if (!path) return path;
  VVec flat = path->steps.is_nil() ? VVec{designator} : vm.seq_of(path->steps)->data;
  VVec out;
  bool searching = false;  // over: the steps after a First belong to its search
  for (size_t i = 0; i < flat.size(); ++i) {
    Optic step;
    if (auto r = optics::decode(vm, flat[i], step); !r) return fail(r.error());
    out.push_back_inplace(flat[i]);
    if (step.tag != Tag::First || searching) continue;
    Optic inner;
    if (auto r = optics::first_inner(vm, step, inner); !r) return fail(r.error());
    bool more = i + 1 < flat.size();
    if (auto r = optics::splice_steps(vm, step.a, set && more, out); !r) return fail(r.error());
    if (set) {
      out.push_back_inplace(VMValue::nil());
    } else {
      searching = true;
    }
  }
  size_t n = out.size();
  return optics::FlatPath{true, vm.make_seq(std::move(out), SeqKind::Vector), n};
}

Result<NativeStep, VMError> update(VM& vm, NativeFrame& frame, bool set) {
  UpdateMachine m{vm, frame, set};
  if (frame.error) return m.dropped();  // a type error handed back
  if (frame.step == kAnswer) return m.run(frame.result);
  if (frame.step == kWhole) return NativeStep::done(frame.result);
  size_t argc = vm.stack.size() - frame.fp;
  if (argc != 3) return fail(arity_error(3, argc));
  std::array<VMValue, 3> args{m.slot(kOptic), m.slot(kFn), m.slot(kTarget)};
  Optic o;
  {
    optics::Ctx ctx(vm);
    if (auto r = optics::coerce(ctx, args[0], o); !r) return fail(r.error());
  }
  auto path = optics::flat_path(vm, args[0], o, false);
  if (!path) return fail(path.error());
  if (!path->steppable) path = first_path(vm, set, args[0], o);
  if (!path) return fail(path.error());
  size_t count = path->count;
  if (set && count == 0) return NativeStep::done(args[1]);
  if (auto r = vm.grow_stack(kFixed - 3 + kLevelSlots + 2); !r) return fail(r.error());
  vm.stack.push_back(path->steps);
  vm.stack.push_back(VMValue::integer(static_cast<int64_t>(count)));
  vm.stack.push_back(VMValue::integer(0));
  vm.stack.push_back(VMValue::integer(0));
  vm.stack.push_back(VMValue::integer(0));
  if (count == 0) {
    vm.stack.push_back(args[2]);
    vm.stack.push_back(args[1]);
    return NativeStep::call(1, kWhole);
  }
  if (auto r = m.open(args[2], 0); !r) return fail(r.error());
  return m.run(VMValue());
}

}  // namespace

Result<NativeStep, VMError> native_over(VM& vm, NativeFrame& frame) { return update(vm, frame, false); }

Result<NativeStep, VMError> native_set_optic(VM& vm, NativeFrame& frame) { return update(vm, frame, true); }

}  // namespace qv

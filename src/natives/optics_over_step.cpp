// over and sett as stepping natives: the update of a path whose steps each
// name places in the value before them (keys, indices, slices, each, vals,
// keys, some, the focus tests and lenses, paths nested in paths). The
// machine makes every call of over's function, of a predicate and of a
// lens's getter and setter in its instruction loop, so collection, effects
// and errors reach inside them as they do inside map. A path with a Deep or
// First step, whose walks the function's results steer, runs on the
// recursive engines (optics_over.cpp, optics_set.cpp).
//
// sett writes its value where over writes the function's; its last step is
// the single-step set, and along the path it reads and writes keys and
// indices as view and the single-step set do.
//
// The frame's slots:
//   [fp+0] the optic   [fp+1] the function (over) or value (sett)
//   [fp+2] the target
//   [fp+3] the path's steps: a vector of optic designators, nil for the
//          optic itself as the one step
//   [fp+4] the number of steps   [fp+5] the number of open levels
// then one level of six slots for every step being updated, outermost first:
//   T      the value the step is applied to
//   OUT    the update being built (a new container only this frame holds)
//   POS    the focus being updated (a position, a field index)
//   AUX    the foci of a map or set, as a vector ([k v k v ...] for a map)
//   PHASE  what the level waits for (Phase)
//   STEP   the level's step, an optic designator
#include <array>
#include <string_view>
#include <vector>

#include "natives/args.hpp"
#include "natives/optics_core.hpp"
#include "natives/optics_natives.hpp"
#include "natives/optics_set.hpp"
#include "natives/optics_view.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

using optics::Optic;
using optics::Tag;

constexpr uint32_t kOptic = 0, kFn = 1, kTarget = 2, kSteps = 3, kCount = 4, kDepth = 5, kFixed = 6;
constexpr uint32_t kT = 0, kOut = 1, kPos = 2, kAux = 3, kPhase = 4, kStep = 5, kLevelSlots = 6;
// The steps that receive a call's value: the engine's, or the function's on
// the target itself (an empty path).
constexpr uint32_t kAnswer = 1, kWhole = 2;

enum Phase : int64_t { kEnter, kAwaitPred, kAwaitGet, kAwaitChild, kAwaitSet };

// What a level does next: a call (its callee and arguments pushed), a value
// for the level below, or the update of one focus.
struct Action {
  enum class Kind : uint8_t { Call, Finish, Descend } kind = Kind::Finish;
  VMValue value;
  uint32_t argc = 0;
};

Action finish(VMValue v) { return Action{Action::Kind::Finish, v, 0}; }
Action descend(VMValue v) { return Action{Action::Kind::Descend, v, 0}; }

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
  bool last() const { return depth() == count(); }

  // The step of the innermost open level, decoded.
  Result<void, VMError> step(Optic& o) const { return optics::decode(vm, lv(kStep), o); }

  Result<Action, VMError> call(std::initializer_list<VMValue> args, VMValue callee, Phase phase) const {
    if (auto r = vm.grow_stack(args.size() + 1); !r) return fail(r.error());
    lv(kPhase) = VMValue::integer(phase);
    for (VMValue a : args) vm.stack.push_back(a);
    vm.stack.push_back(callee);
    return Action{Action::Kind::Call, VMValue(), static_cast<uint32_t>(args.size())};
  }

  Result<void, VMError> open(VMValue t) const {
    if (auto r = vm.grow_stack(kLevelSlots); !r) return fail(r.error());
    VMValue steps = slot(kSteps), designator = slot(kOptic);
    if (!steps.is_nil()) designator = vm.seq_of(steps)->data[depth()];
    slot(kDepth) = VMValue::integer(static_cast<int64_t>(depth() + 1));
    for (VMValue v : {t, VMValue::nil(), VMValue::integer(0), VMValue::nil(), VMValue::integer(kEnter), designator})
      vm.stack.push_back(v);
    return {};
  }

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
        lv(kAux) = vm.make_seq(VVec::from_range(set->set.begin(), set->set.end()), SeqKind::Vector);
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
    lv(kOut) = vm.make_seq(s->data, s->kind);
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
        return finish(vm.make_seq(s->data.set(pos(), r), s->kind));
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
    if (SeqData* s = vm.object_as<SeqData>(out)) {
      s->data.set_inplace(p, r);
    } else if (vm.object_as<SetObj>(out)) {
      VMValue e = vm.canonicalize_key(r);
      vm.object_as<SetObj>(out)->set.insert_inplace(e);
    } else {
      const VVec& foci = vm.seq_of(lv(kAux))->data;
      VMValue k = foci[2 * p], v = foci[2 * p + 1];
      if (o.tag == Tag::Vals) {
        vm.object_as<MapObj>(out)->map.insert_inplace(k, r);
      } else {
        VMValue key = vm.canonicalize_key(r);
        vm.object_as<MapObj>(out)->map.insert_inplace(key, v);
      }
    }
    set_pos(p + 1);
    return next_focus();
  }

  // --- The loop: levels opened, answered and closed until a call or the end ---

  // What the innermost level does with what it waited for.
  Result<Action, VMError> answer(const Optic& o, VMValue incoming) const {
    switch (lv(kPhase).i()) {
      case kEnter: return enter(o);
      case kAwaitPred: return incoming.is_truthy() ? descend(lv(kT)) : finish(lv(kT));
      case kAwaitGet: return descend(incoming);
      case kAwaitChild: return absorb(o, incoming);
      default: return finish(incoming);  // the setter's value
    }
  }

  Result<NativeStep, VMError> run(VMValue incoming) const {
    for (;;) {
      Optic o;
      if (auto r = step(o); !r) return fail(r.error());
      Result<Action, VMError> a = answer(o, incoming);
      if (!a) return fail(a.error());
      switch (a->kind) {
        case Action::Kind::Call: return NativeStep::call(a->argc, kAnswer);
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
            return NativeStep::call(1, kAnswer);
          }
          if (auto r = open(a->value); !r) return fail(r.error());
          break;
      }
    }
  }
};

// The recursive engine's answer, as the native's.
Result<NativeStep, VMError> by_recursion(VM& vm, bool set, const std::array<VMValue, 3>& args) {
  optics::Ctx ctx(vm, args);
  optics::Optic o;
  if (auto c = optics::coerce(ctx, args[0], o); !c) return fail(c.error());
  auto r = set ? optics::set_step(ctx, o, args[1], args[2]) : optics::over(ctx, o, args[1], args[2]);
  if (!r) return fail(r.error());
  return NativeStep::done(*r);
}

Result<NativeStep, VMError> update(VM& vm, NativeFrame& frame, bool set) {
  UpdateMachine m{vm, frame, set};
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
  auto path = optics::flat_path(vm, args[0], o, true);
  if (!path) return fail(path.error());
  if (!path->steppable) return by_recursion(vm, set, args);
  size_t count = path->count;
  if (set && count == 0) return NativeStep::done(args[1]);
  if (auto r = vm.grow_stack(kFixed - 3 + kLevelSlots + 2); !r) return fail(r.error());
  vm.stack.push_back(path->steps);
  vm.stack.push_back(VMValue::integer(static_cast<int64_t>(count)));
  vm.stack.push_back(VMValue::integer(0));
  if (count == 0) {
    vm.stack.push_back(args[2]);
    vm.stack.push_back(args[1]);
    return NativeStep::call(1, kWhole);
  }
  if (auto r = m.open(args[2]); !r) return fail(r.error());
  return m.run(VMValue());
}

}  // namespace

Result<NativeStep, VMError> native_over(VM& vm, NativeFrame& frame) { return update(vm, frame, false); }

Result<NativeStep, VMError> native_set_optic(VM& vm, NativeFrame& frame) { return update(vm, frame, true); }

}  // namespace qv

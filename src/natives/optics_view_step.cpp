// view as a stepping native. Its quick path reads the path at once, as long
// as no step calls a function of the program: keys, indices and the other
// reading steps cost what a plain native costs. A path whose step calls a
// lens getter or a predicate is read in the native's frame, one step at a
// time, and the machine makes those calls in its instruction loop, so
// collection, effects and errors reach inside them as they do inside map.
//
// A First step is searched in the frame as well: every sub-path being
// searched is a level of slots, so neither the data's depth nor the search's
// costs C++ stack. The search tries the elements of an Each step and the
// nodes of a Deep step (pre-order, from the node itself) in turn, and stops
// at the first that gives a value other than nil. At a node of a Deep step,
// a type error is no match (of a step, or raised by a function the machine
// calls: the machine hands those back, NativeStep::call_catching).
//
// The frame's slots:
//   [fp+0] the optic   [fp+1] the target
//   [fp+2] the path's steps: a vector of optic designators, nil for the
//          optic itself as the one step
//   [fp+3] the number of steps   [fp+4] the step to apply next
//   [fp+5] the focus read so far
//   [fp+6] the number of open search levels
//   [fp+7] the level whose node a type error ends as no match (0: none)
// then, while a First step is searched, one level of eight slots for every
// sub-path being searched, outermost first:
//   PATH   the sub-path, an optic designator: a path, or one step
//   LEN    its number of steps   AT  the step to apply next
//   T      the value searched (a Deep step's node)
//   PHASE  what the level waits for (Phase)
//   KIDS   the values tried in turn (an Each step's sequence, a node's
//          children); while the rest of the path searches a node, the level
//          whose node a type error ended before
//   POS    the position in KIDS   NEST  how deeply the optics nest here
#include <array>
#include <optional>
#include <string>

#include "heap/native_rows.hpp"
#include "natives/args.hpp"
#include "natives/optics_core.hpp"
#include "natives/optics_natives.hpp"
#include "natives/optics_view.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

using optics::Optic;
using optics::Tag;

constexpr uint32_t kOptic = 0, kTarget = 1, kSteps = 2, kCount = 3, kNext = 4, kCur = 5, kLevels = 6, kDrop = 7,
                   kFixed = 8;
constexpr uint32_t kPath = 0, kLen = 1, kAt = 2, kT = 3, kPhase = 4, kKids = 5, kPos = 6, kNest = 7, kLevelSlots = 8;
// The steps that receive a call's value: a lens getter's, a predicate's, a
// search's call. A type error handed back comes to any of them as the
// frame's error.
constexpr uint32_t kGot = 1, kTested = 2, kSearched = 3;

// kAwaitLast: the last step's getter or predicate; kAwaitHead: a step's
// read before the rest; kAwaitEach, kAwaitNode, kAwaitKid: the rest's search
// on an element, on a node, and a child node's search.
enum Phase : int64_t { kRun, kAwaitLast, kAwaitHead, kAwaitEach, kAwaitNode, kAwaitKid };

// What a search level does next: a call (its callee and arguments pushed),
// its answer, or nothing more until the level it opened above itself answers.
struct Move {
  enum class Kind : uint8_t { Call, Answer, Opened } kind = Kind::Answer;
  VMValue value;
  NativeStep call;
};

struct ViewMachine {
  VM& vm;
  const NativeFrame& frame;

  VMValue& slot(uint32_t i) const { return vm.stack[frame.fp + i]; }
  size_t levels() const { return static_cast<size_t>(slot(kLevels).i()); }
  VMValue& lv(uint32_t i) const { return vm.stack[size_t{frame.fp} + kFixed + (levels() - 1) * kLevelSlots + i]; }
  size_t num(uint32_t i) const { return static_cast<size_t>(lv(i).i()); }
  void set_num(uint32_t i, size_t n) const { lv(i) = VMValue::integer(static_cast<int64_t>(n)); }

  // The arguments, then the callee, for step `next`.
  Result<NativeStep, VMError> call(std::initializer_list<VMValue> args, VMValue f, uint32_t next) const {
    if (auto r = vm.grow_stack(args.size() + 1); !r) return fail(r.error());
    for (VMValue a : args) vm.stack.push_back(a);
    vm.stack.push_back(f);
    auto argc = static_cast<uint32_t>(args.size());
    if (slot(kDrop).i() == 0) return NativeStep::call(argc, next);
    return NativeStep::call_catching(argc, next, NativeStep::Catch::TypeErrors);
  }

  // The steps from the next one on, up to a call or the end.
  Result<NativeStep, VMError> run() const {
    for (;;) {
      auto i = static_cast<size_t>(slot(kNext).i());
      if (i == static_cast<size_t>(slot(kCount).i())) return NativeStep::done(slot(kCur));
      VMValue steps = slot(kSteps);
      VMValue designator = steps.is_nil() ? slot(kOptic) : vm.seq_of(steps)->data[i];
      Optic o;
      if (auto r = optics::decode(vm, designator, o); !r) return fail(r.error());
      slot(kNext) = VMValue::integer(static_cast<int64_t>(i + 1));
      if (o.tag == Tag::Custom) return call({slot(kCur)}, o.a, kGot);
      if (optics::calls_user(o)) return call({slot(kCur)}, o.a, kTested);
      if (o.tag == Tag::First) {
        if (auto r = open_first(o, slot(kCur), 1); !r) return fail(r.error());
        return search();
      }
      optics::Ctx ctx(vm);
      auto v = optics::view(ctx, o, slot(kCur));
      if (!v) return fail(v.error());
      slot(kCur) = *v;
    }
  }

  // --- The first-match search ---

  // A level that searches `path` (a designator) on t from its step `at`.
  Result<void, VMError> open(VMValue path, size_t len, size_t at, VMValue t, size_t nest) const {
    if (nest > optics::kMaxNesting) return fail(optics::nesting_error());
    if (auto r = vm.grow_stack(kLevelSlots); !r) return fail(r.error());
    slot(kLevels) = VMValue::integer(static_cast<int64_t>(levels() + 1));
    auto n = [](size_t x) { return VMValue::integer(static_cast<int64_t>(x)); };
    for (VMValue v : {path, n(len), n(at), t, VMValue::integer(kRun), VMValue::nil(), n(0), n(nest)})
      vm.stack.push_back(v);
    return {};
  }

  // The search of a First optic's inner optic on t.
  Result<void, VMError> open_first(const Optic& first, VMValue t, size_t nest) const {
    Optic inner;
    if (auto r = optics::first_inner(vm, first, inner); !r) return r;
    return open(first.a, inner.tag == Tag::Compose ? optics::path_size(vm, inner) : 1, 0, t, nest);
  }

  // The level's step i: of its path, or the one step PATH names.
  Result<void, VMError> step(size_t i, Optic& o) const {
    if (auto r = optics::decode(vm, lv(kPath), o); !r) return r;
    if (o.tag != Tag::Compose) return {};
    Optic path = o;
    return optics::path_step(vm, path, i, o);
  }

  // The level searches the designator d (a path, or one step) from its start.
  Result<void, VMError> retarget(VMValue d) const {
    size_t nest = num(kNest) + 1;
    if (nest > optics::kMaxNesting) return fail(optics::nesting_error());
    Optic o;
    if (auto r = optics::decode(vm, d, o); !r) return r;
    lv(kPath) = d;
    set_num(kLen, o.tag == Tag::Compose ? optics::path_size(vm, o) : 1);
    set_num(kAt, 0);
    set_num(kNest, nest);
    return {};
  }

  static Move answer(VMValue v) { return Move{Move::Kind::Answer, v, NativeStep()}; }
  static Move opened() { return Move{Move::Kind::Opened, VMValue(), NativeStep()}; }

  // A call made from a level; its value comes back to the level's phase.
  Result<Move, VMError> level_call(std::initializer_list<VMValue> args, VMValue f, Phase phase) const {
    lv(kPhase) = VMValue::integer(phase);
    auto r = call(args, f, kSearched);
    if (!r) return fail(r.error());
    return Move{Move::Kind::Call, VMValue(), *r};
  }

  // A level above this one, searching the rest of the path from step at.
  Result<Move, VMError> open_rest(size_t at, VMValue t, Phase phase) const {
    lv(kPhase) = VMValue::integer(phase);
    if (auto r = open(lv(kPath), num(kLen), at, t, num(kNest) + 1); !r) return fail(r.error());
    return opened();
  }

  // The level's steps from AT on, up to a call, a level opened or the answer.
  Result<Move, VMError> run_level() const {
    for (;;) {
      size_t len = num(kLen), at = num(kAt);
      VMValue t = lv(kT);
      if (at == len) return answer(t);
      Optic o;
      if (auto r = step(at, o); !r) return fail(r.error());
      if (at + 1 == len) {  // the last step: what a search of it alone finds
        if (o.tag == Tag::Compose || o.tag == Tag::First) {
          Optic inner;
          if (o.tag == Tag::First)
            if (auto r = optics::first_inner(vm, o, inner); !r) return fail(r.error());
          if (auto r = retarget(o.tag == Tag::First ? o.a : designator(at)); !r) return fail(r.error());
          continue;
        }
        if (optics::calls_user(o)) return level_call({t}, o.a, kAwaitLast);
        optics::Ctx ctx(vm);
        auto v = optics::view(ctx, o, t);
        if (!v) return fail(v.error());
        return answer(*v);
      }
      switch (o.tag) {
        case Tag::Each:
          if (!vm.seq_of(t)) return answer(VMValue::nil());
          lv(kKids) = t;
          set_num(kPos, 0);
          return next_element();
        case Tag::Deep: return enter_node();
        case Tag::Compose:
        case Tag::First: return level_call({designator(at), t}, VMValue::native(kNativeView), kAwaitHead);
        default: break;
      }
      if (optics::calls_user(o)) return level_call({t}, o.a, kAwaitHead);
      optics::Ctx ctx(vm);
      auto v = optics::view(ctx, o, t);
      if (!v) return fail(v.error());
      if (v->is_nil()) return answer(*v);
      set_num(kAt, at + 1);
      lv(kT) = *v;
    }
  }

  // The designator of the level's step i.
  VMValue designator(size_t i) const {
    VMValue d = lv(kPath);
    Optic o;
    if (!optics::decode(vm, d, o) || o.tag != Tag::Compose) return d;
    if (const SeqData* s = optics::path_vector(vm, o)) return s->data[i];
    return VMValue::heap(std::get<optic::Compose>(*vm.object_as<OpticKind>(o.a)).optics[i]);
  }

  Result<Move, VMError> next_element() const {
    const VVec& items = vm.seq_of(lv(kKids))->data;
    size_t p = num(kPos);
    if (p >= items.size()) return answer(VMValue::nil());
    return open_rest(num(kAt) + 1, items[p], kAwaitEach);
  }

  // A node of a Deep step: the rest of the path searched on it, a type
  // error there being no match.
  Result<Move, VMError> enter_node() const {
    lv(kKids) = slot(kDrop);
    slot(kDrop) = VMValue::integer(static_cast<int64_t>(levels()));
    return open_rest(num(kAt) + 1, lv(kT), kAwaitNode);
  }

  // No match at the node: its children (a sequence's elements, a map's
  // values, a variant's fields) are searched in turn.
  Result<Move, VMError> node_children() const {
    VMValue t = lv(kT);
    VVec kids;
    if (const SeqData* s = vm.seq_of(t)) {
      kids = s->data;
    } else if (const MapObj* m = vm.object_as<MapObj>(t)) {
      for (const auto& e : m->map) kids.push_back_inplace(e.second);
    } else if (const VariantInstance* inst = vm.object_as<VariantInstance>(t)) {
      kids = VVec::from_range(inst->fields.begin(), inst->fields.end());
    } else {
      return answer(VMValue::nil());
    }
    lv(kKids) = vm.make_seq(std::move(kids), SeqKind::Vector);
    set_num(kPos, 0);
    return next_kid();
  }

  Result<Move, VMError> next_kid() const {
    const VVec& kids = vm.seq_of(lv(kKids))->data;
    size_t p = num(kPos);
    if (p >= kids.size()) return answer(VMValue::nil());
    lv(kPhase) = VMValue::integer(kAwaitKid);
    // The child is a node of the same Deep step, at the same nesting.
    if (auto r = open(lv(kPath), num(kLen), num(kAt), kids[p], num(kNest)); !r) return fail(r.error());
    return opened();
  }

  // What the innermost level does with the value it waited for.
  Result<Move, VMError> resume(VMValue v) const {
    auto phase = lv(kPhase).i();
    lv(kPhase) = VMValue::integer(kRun);
    switch (phase) {
      case kAwaitLast:
      case kAwaitHead: {
        Optic o;
        if (auto r = step(num(kAt), o); !r) return fail(r.error());
        if (o.tag == Tag::Filtered || o.tag == Tag::When) v = v.is_truthy() ? lv(kT) : VMValue::nil();
        if (phase == kAwaitLast || v.is_nil()) return answer(v);
        set_num(kAt, num(kAt) + 1);
        lv(kT) = v;
        return run_level();
      }
      case kAwaitEach:
        if (!v.is_nil()) return answer(v);
        set_num(kPos, num(kPos) + 1);
        return next_element();
      case kAwaitNode:
        slot(kDrop) = lv(kKids);
        if (!v.is_nil()) return answer(v);
        return node_children();
      case kAwaitKid:
        if (!v.is_nil()) return answer(v);
        set_num(kPos, num(kPos) + 1);
        return next_kid();
      default: return run_level();
    }
  }

  // A type error inside the search of a node's rest: back to the node's
  // level, no match there. False when no node is being searched.
  bool drop_to_node() const {
    auto at = static_cast<size_t>(slot(kDrop).i());
    if (at == 0) return false;
    vm.stack.resize(size_t{frame.fp} + kFixed + at * kLevelSlots);
    slot(kLevels) = VMValue::integer(static_cast<int64_t>(at));
    return true;
  }

  // The search's levels run until a call or its answer, which becomes the
  // focus of the First step; then the path goes on.
  Result<NativeStep, VMError> search(VMValue incoming = VMValue(), bool resuming = false) const {
    Result<Move, VMError> m = resuming ? resume(incoming) : run_level();
    for (;;) {
      if (!m && optics::is_type_error(m.error()) && drop_to_node()) {
        m = resume(VMValue::nil());
        continue;
      }
      if (!m) return fail(m.error());
      if (m->kind == Move::Kind::Call) return m->call;
      if (m->kind == Move::Kind::Opened) {
        m = run_level();
        continue;
      }
      vm.stack.resize(vm.stack.size() - kLevelSlots);
      slot(kLevels) = VMValue::integer(static_cast<int64_t>(levels() - 1));
      if (levels() == 0) {
        slot(kCur) = m->value;
        return run();
      }
      m = resume(m->value);
    }
  }
};

Result<NativeStep, VMError> enter(VM& vm, const NativeFrame& frame) {
  Optic o;
  auto path = optics::reading_entry(vm, frame.fp, o, true);
  if (!path) return fail(path.error());
  VMValue target = vm.stack[frame.fp + kTarget];
  if (auto r = vm.grow_stack(kFixed - 2); !r) return fail(r.error());
  vm.stack.push_back(path->steps);
  vm.stack.push_back(VMValue::integer(static_cast<int64_t>(path->count)));
  vm.stack.push_back(VMValue::integer(0));
  vm.stack.push_back(target);
  vm.stack.push_back(VMValue::integer(0));
  vm.stack.push_back(VMValue::integer(0));
  return ViewMachine{vm, frame}.run();
}

}  // namespace

Result<std::optional<VMValue>, VMError> native_view_quick(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  optics::Ctx ctx(vm, args);
  ctx.make_quick();
  Optic o;
  if (auto r = optics::coerce(ctx, args[0], o); !r) return fail(r.error());
  auto v = optics::view(ctx, o, args[1]);
  if (ctx.declined()) return std::optional<VMValue>();
  if (!v) return fail(v.error());
  return std::optional<VMValue>(*v);
}

Result<NativeStep, VMError> native_view(VM& vm, NativeFrame& frame) {
  ViewMachine m{vm, frame};
  if (frame.error) {  // a type error handed back: no match at the node
    if (!m.drop_to_node()) return type_error("type error handed back outside a deep search");
    return m.search(VMValue::nil(), true);
  }
  switch (frame.step) {
    case 0: return enter(vm, frame);
    case kGot: m.slot(kCur) = frame.result; break;
    case kTested:
      if (!frame.result.is_truthy()) m.slot(kCur) = VMValue::nil();
      break;
    case kSearched: return m.search(frame.result, true);
    default: break;
  }
  return m.run();
}

}  // namespace qv

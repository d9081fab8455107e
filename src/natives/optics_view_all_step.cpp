// view-all as a stepping native. Its quick path reads every focus at once
// as long as no step calls a function of the program. A path whose steps
// call lens getters or predicates is read in the native's frame, one value
// at a time, and the machine makes those calls in its instruction loop, so
// collection, effects and errors reach inside them as they do inside map.
//
// Along a path, a value on which a step fails only drops out. The calls
// there are made with call_catching: an error inside one comes back to the
// next step, which drops the value, unless it is a limit error (runaway
// recursion), which ends the reading. An optic that is not a path fails with
// its call's error, raised at its own point. A First step gives at most one
// focus, the value view finds (nil being none): read at once when the search
// calls no function of the program, else by calling view through its frame,
// so the search's calls run in the instruction loop as well.
//
// The frame's slots:
//   [fp+0] the optic   [fp+1] the target
//   [fp+2] the path's steps: a vector of optic designators, nil for the
//          optic itself as the one step
//   [fp+3] the number of steps   [fp+4] the step being applied
//   [fp+5] the values it applies to (a vector)   [fp+6] how many it has taken
//   [fp+7] the foci found so far (a vector: the next step's values)
#include <array>
#include <optional>
#include <vector>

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

constexpr uint32_t kOptic = 0, kTarget = 1, kSteps = 2, kCount = 3, kStep = 4, kFrom = 5, kTaken = 6, kFound = 7;
// The steps that receive a call's value: a lens getter's, a predicate's.
constexpr uint32_t kGot = 1, kTested = 2;

VMValue int_value(size_t n) { return VMValue::integer(static_cast<int64_t>(n)); }

struct ViewAllMachine {
  VM& vm;
  const NativeFrame& frame;

  VMValue& slot(uint32_t i) const { return vm.stack[frame.fp + i]; }
  size_t count(uint32_t i) const { return static_cast<size_t>(slot(i).i()); }
  bool in_path() const { return !slot(kSteps).is_nil(); }

  // A new vector for foci; the step holds collection off, so it stays
  // unreachable only until it is stored in a slot.
  VMValue new_vector(VVec items) const { return VMValue::heap(vm.alloc(SeqData{std::move(items), SeqKind::Vector})); }

  void add(VMValue v) const { vm.for_write<SeqData>(slot(kFound))->data.push_back_inplace(v); }

  // The error of a step on one value: dropped along a path, but for the
  // limit errors; the reading's error otherwise.
  Result<void, VMError> failed(const VMError& e) const {
    if (!in_path() || optics::is_limit_error(e) || optics::is_out_of_reach_error(e)) return fail(e);
    return {};
  }

  // f called with the arguments; its value goes to step `next`.
  Result<NativeStep, VMError> call(VMValue f, std::initializer_list<VMValue> args, uint32_t next) const {
    if (auto r = vm.grow_stack(args.size() + 1); !r) return fail(r.error());
    for (VMValue a : args) vm.stack.push_back(a);
    vm.stack.push_back(f);
    auto argc = static_cast<uint32_t>(args.size());
    return in_path() ? NativeStep::call_catching(argc, next) : NativeStep::call(argc, next);
  }

  // A First step (the designator d) on v: its one focus now, or view called
  // when the search calls user code; a nil found is no focus.
  Result<std::optional<NativeStep>, VMError> first(VMValue d, VMValue v) const {
    std::array<VMValue, 2> args{d, v};
    auto quick = native_view_quick(vm, args);
    if (!quick) {
      if (auto r = failed(quick.error()); !r) return fail(r.error());
      return std::optional<NativeStep>();
    }
    if (*quick) {
      if (!(*quick)->is_nil()) add(**quick);
      return std::optional<NativeStep>();
    }
    auto c = call(VMValue::native(kNativeView), {d, v}, kGot);
    if (!c) return fail(c.error());
    return std::optional<NativeStep>(*c);
  }

  // The values from the next one on, up to a call or the end.
  Result<NativeStep, VMError> run() const {
    std::vector<VMValue> foci;
    for (;;) {
      size_t taken = count(kTaken);
      if (taken == vm.seq_of(slot(kFrom))->data.size()) {
        size_t step = count(kStep) + 1;
        if (step == count(kCount)) return NativeStep::done(slot(kFound));
        slot(kStep) = int_value(step);
        slot(kFrom) = slot(kFound);
        slot(kTaken) = int_value(0);
        slot(kFound) = new_vector(VVec());
        continue;
      }
      VMValue v = vm.seq_of(slot(kFrom))->data[taken];
      slot(kTaken) = int_value(taken + 1);
      VMValue steps = slot(kSteps);
      VMValue designator = steps.is_nil() ? slot(kOptic) : vm.seq_of(steps)->data[count(kStep)];
      Optic o;
      if (auto r = optics::decode(vm, designator, o); !r) return fail(r.error());
      if (o.tag == Tag::Custom) return call(o.a, {v}, kGot);
      if (optics::calls_user(o)) return call(o.a, {v}, kTested);
      if (o.tag == Tag::First) {
        auto c = first(designator, v);
        if (!c) return fail(c.error());
        if (*c) return **c;
        continue;
      }
      foci.clear();
      optics::Ctx ctx(vm);
      if (auto r = optics::view_all(ctx, o, v, foci); !r) {
        if (auto d = failed(r.error()); !d) return fail(d.error());
        continue;
      }
      for (VMValue x : foci) add(x);
    }
  }

  // The call made for the value taken last came back.
  Result<void, VMError> take_result() const {
    if (frame.error) return failed(*frame.error);
    if (frame.step == kGot) {
      if (!frame.result.is_nil()) add(frame.result);
    } else if (frame.result.is_truthy()) {
      add(vm.seq_of(slot(kFrom))->data[count(kTaken) - 1]);
    }
    return {};
  }
};

Result<NativeStep, VMError> enter(VM& vm, const NativeFrame& frame) {
  Optic o;
  auto path = optics::reading_entry(vm, frame.fp, o, true);
  if (!path) return fail(path.error());
  VMValue target = vm.stack[frame.fp + kTarget];
  ViewAllMachine m{vm, frame};
  if (path->count == 0) return NativeStep::done(m.new_vector(VVec{target}));
  if (auto r = vm.grow_stack(6); !r) return fail(r.error());
  vm.stack.push_back(path->steps);
  vm.stack.push_back(int_value(path->count));
  vm.stack.push_back(int_value(0));
  vm.stack.push_back(m.new_vector(VVec{target}));
  vm.stack.push_back(int_value(0));
  vm.stack.push_back(m.new_vector(VVec()));
  return m.run();
}

}  // namespace

Result<NativeStep, VMError> native_view_all(VM& vm, NativeFrame& frame) {
  if (frame.step == 0) return enter(vm, frame);
  ViewAllMachine m{vm, frame};
  if (auto r = m.take_result(); !r) return fail(r.error());
  return m.run();
}

}  // namespace qv

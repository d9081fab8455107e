// view as a stepping native. Its quick path reads the path at once, as long
// as no step calls a function of the program: keys, indices and the other
// reading steps cost what a plain native costs. A path whose step calls a
// lens getter or a predicate is read in the native's frame, one step at a
// time, and the machine makes those calls in its instruction loop, so
// collection, effects and errors reach inside them as they do inside map.
// A path with a First step, whose search the results steer, is read by the
// recursive engine (optics_view.cpp).
//
// The frame's slots:
//   [fp+0] the optic   [fp+1] the target
//   [fp+2] the path's steps: a vector of optic designators, nil for the
//          optic itself as the one step
//   [fp+3] the number of steps   [fp+4] the step to apply next
//   [fp+5] the focus read so far
#include <array>
#include <optional>

#include "natives/args.hpp"
#include "natives/optics_core.hpp"
#include "natives/optics_natives.hpp"
#include "natives/optics_view.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

using optics::Optic;
using optics::Tag;

constexpr uint32_t kOptic = 0, kTarget = 1, kSteps = 2, kCount = 3, kNext = 4, kCur = 5;
// The steps that receive a call's value: a lens getter's, a predicate's.
constexpr uint32_t kGot = 1, kTested = 2;

struct ViewMachine {
  VM& vm;
  const NativeFrame& frame;

  VMValue& slot(uint32_t i) const { return vm.stack[frame.fp + i]; }

  // The focus as the callee; its value goes to step `next`.
  Result<NativeStep, VMError> call(VMValue f, uint32_t next) const {
    VMValue cur = slot(kCur);  // copied out: the stack may move as it grows
    if (auto r = vm.grow_stack(2); !r) return fail(r.error());
    vm.stack.push_back(cur);
    vm.stack.push_back(f);
    return NativeStep::call(1, next);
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
      if (o.tag == Tag::Custom) return call(o.a, kGot);
      if (optics::calls_user(o)) return call(o.a, kTested);
      optics::Ctx ctx(vm);
      auto v = optics::view(ctx, o, slot(kCur));
      if (!v) return fail(v.error());
      slot(kCur) = *v;
    }
  }
};

Result<NativeStep, VMError> enter(VM& vm, const NativeFrame& frame) {
  size_t argc = vm.stack.size() - frame.fp;
  if (argc != 2) return fail(arity_error(2, argc));
  VMValue optic = vm.stack[frame.fp + kOptic], target = vm.stack[frame.fp + kTarget];
  Optic o;
  {
    optics::Ctx ctx(vm);
    if (auto r = optics::coerce(ctx, optic, o); !r) return fail(r.error());
  }
  auto path = optics::flat_path(vm, optic, o);
  if (!path) return fail(path.error());
  if (!path->steppable) {
    std::array<VMValue, 2> args{optic, target};
    optics::Ctx ctx(vm, args);
    auto r = optics::view(ctx, o, target);
    if (!r) return fail(r.error());
    return NativeStep::done(*r);
  }
  if (auto r = vm.grow_stack(4); !r) return fail(r.error());
  vm.stack.push_back(path->steps);
  vm.stack.push_back(VMValue::integer(static_cast<int64_t>(path->count)));
  vm.stack.push_back(VMValue::integer(0));
  vm.stack.push_back(target);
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
  switch (frame.step) {
    case 0: return enter(vm, frame);
    case kGot: m.slot(kCur) = frame.result; break;
    default:
      if (!frame.result.is_truthy()) m.slot(kCur) = VMValue::nil();
      break;
  }
  return m.run();
}

}  // namespace qv

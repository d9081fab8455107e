// Natives that call back into the language.
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "natives/args.hpp"
#include "natives/coll.hpp"
#include "natives/higher_order.hpp"
#include "vm/vm.hpp"

namespace qv {

// (apply f a ... coll): calls f with the arguments between f and the last one
// followed by the elements of the last one (nil, a list or a vector). The
// call is made by the machine; step 1 receives its value.
Result<NativeStep, VMError> native_apply(VM& vm, NativeFrame& frame) {
  if (frame.step == 1) return NativeStep::done(frame.result);
  size_t argc = vm.stack.size() - frame.fp;
  if (argc < 2) return fail(arity_error(2, argc));
  VMValue f = vm.stack[frame.fp];
  VMValue last = vm.stack.back();
  const SeqData* seq = vm.seq_of(last);
  if (!seq && !last.is_nil()) return type_error("apply requires a sequence as last argument");
  size_t n = argc - 2 + (seq ? seq->data.size() : 0);
  if (auto r = vm.grow_stack(n + 1); !r) return fail(r.error());
  vm.stack.reserve(vm.stack.size() + n + 1);
  for (size_t i = 1; i + 1 < argc; ++i) {
    VMValue a = vm.stack[frame.fp + i];
    vm.stack.push_back(a);
  }
  if (seq)
    for (const VMValue& v : seq->data) vm.stack.push_back(v);
  vm.stack.push_back(f);
  return NativeStep::call(static_cast<uint32_t>(n), 1);
}

}  // namespace qv

namespace qv {
namespace {

// A sequence native's frame, once set up: four slots.
//   [fp+0] the function   [fp+1] the items (nil, a list or a vector)
//   [fp+2] the next index [fp+3] the output (map, filter) or accumulator
constexpr uint32_t kFn = 0, kItems = 1, kIndex = 2, kOut = 3;

VMValue& slot(VM& vm, const NativeFrame& frame, uint32_t i) { return vm.stack[frame.fp + i]; }

VMValue item_at(VM& vm, VMValue items, size_t i) { return vm.seq_of(items)->data[i]; }

// Lays the frame out as the four slots above.
Result<void, VMError> set_slots(VM& vm, const NativeFrame& frame, VMValue f, VMValue items, VMValue out) {
  if (auto r = vm.grow_stack(4); !r) return fail(r.error());
  vm.stack.resize(size_t{frame.fp} + 4);
  slot(vm, frame, kFn) = f;
  slot(vm, frame, kItems) = items;
  slot(vm, frame, kIndex) = VMValue::integer(0);
  slot(vm, frame, kOut) = out;
  return {};
}

// Calls the frame's function with the given arguments; the answer comes back
// at step `next`.
Result<NativeStep, VMError> call_fn(VM& vm, const NativeFrame& frame, std::initializer_list<VMValue> args,
                                    uint32_t next) {
  if (auto r = vm.grow_stack(args.size() + 1); !r) return fail(r.error());
  VMValue f = slot(vm, frame, kFn);
  for (VMValue a : args) vm.stack.push_back(a);
  vm.stack.push_back(f);
  return NativeStep::call(static_cast<uint32_t>(args.size()), next);
}

// The item at the frame's index, advancing it; nothing when all are done.
std::optional<VMValue> next_item(VM& vm, const NativeFrame& frame) {
  const SeqData* seq = vm.seq_of(slot(vm, frame, kItems));
  auto i = static_cast<size_t>(slot(vm, frame, kIndex).i());
  if (!seq || i >= seq->data.size()) return std::nullopt;
  slot(vm, frame, kIndex) = VMValue::integer(static_cast<int64_t>(i + 1));
  return seq->data[i];
}

// map and filter share one walk; `keep_input` selects filter's rule.
Result<NativeStep, VMError> seq_walk(VM& vm, NativeFrame& frame, bool keep_input, std::string_view type_text) {
  if (frame.step == 0) {
    size_t argc = vm.stack.size() - frame.fp;
    if (argc != 2) return fail(arity_error(2, argc));
    VMValue f = slot(vm, frame, 0), coll = slot(vm, frame, 1);
    const SeqData* seq = vm.seq_of(coll);
    if (!seq && !coll.is_nil()) return type_error(type_text);
    SeqKind kind = seq ? seq->kind() : SeqKind::List;
    // The output grows in place: the object is new and only this frame
    // holds it until it is returned.
    VMValue out = vm.make_seq(VVec(), kind);
    if (auto r = set_slots(vm, frame, f, coll, out); !r) return fail(r.error());
  } else {
    VMValue kept = frame.result;
    if (keep_input) {
      auto i = static_cast<size_t>(slot(vm, frame, kIndex).i());
      kept = item_at(vm, slot(vm, frame, kItems), i - 1);
    }
    if (!keep_input || frame.result.is_truthy())
      vm.for_write<SeqData>(slot(vm, frame, kOut))->data.push_back_inplace(kept);
  }
  std::optional<VMValue> item = next_item(vm, frame);
  if (!item) return NativeStep::done(slot(vm, frame, kOut));
  return call_fn(vm, frame, {*item}, 1);
}

// The items reduce walks: the collection itself when it is a list or vector,
// else a new vector of its elements (a map's entries as [key value] vectors).
Result<VMValue, VMError> reduce_items(VM& vm, VMValue coll) {
  if (coll.is_nil() || vm.seq_of(coll)) return coll;
  VVec items;
  if (const auto* s = vm.object_as<SetObj>(coll)) {
    for (const VMValue& v : s->set) {
      if (auto r = vm.host_point(); !r) [[unlikely]]
        return abandon_build(vm, std::move(items), r.error());
      items.push_back_inplace(v);
    }
  } else if (const auto* m = vm.object_as<MapObj>(coll)) {
    VMap map = m->map;
    for (const auto& [k, v] : map) {
      if (auto r = vm.host_point(); !r) [[unlikely]]
        return abandon_build(vm, std::move(items), r.error());
      VVec entry;
      entry.push_back_inplace(k);
      entry.push_back_inplace(v);
      items.push_back_inplace(vm.make_seq(std::move(entry), SeqKind::Vector));
    }
  } else {
    return type_error("reduce requires a sequence");
  }
  return vm.make_seq(std::move(items), SeqKind::Vector);
}

constexpr uint32_t kReduceStep = 1, kReduceEmpty = 2;

// Lays out the frame; a step to answer at once when there is nothing to walk.
Result<std::optional<NativeStep>, VMError> reduce_start(VM& vm, NativeFrame& frame) {
  size_t argc = vm.stack.size() - frame.fp;
  if (argc != 2 && argc != 3) return fail(arity_error(2, argc));
  VMValue f = slot(vm, frame, 0);
  VMValue init = argc == 3 ? slot(vm, frame, 1) : VMValue::nil();
  auto items = reduce_items(vm, slot(vm, frame, static_cast<uint32_t>(argc - 1)));
  if (!items) return fail(items.error());
  if (auto r = set_slots(vm, frame, f, *items, init); !r) return fail(r.error());
  if (argc == 2) {
    std::optional<VMValue> first = next_item(vm, frame);
    if (!first) return call_fn(vm, frame, {}, kReduceEmpty);  // (reduce + []) is (+)
    slot(vm, frame, kOut) = *first;
  }
  return std::nullopt;
}

}  // namespace

// (map f coll): f on each element, in a new sequence of coll's kind.
Result<NativeStep, VMError> native_hof_map(VM& vm, NativeFrame& frame) {
  return seq_walk(vm, frame, false, "map requires a sequence");
}

// (filter pred coll): the elements for which pred is true, in order.
Result<NativeStep, VMError> native_filter(VM& vm, NativeFrame& frame) {
  return seq_walk(vm, frame, true, "filter requires a sequence");
}

// (reduce f coll) / (reduce f init coll). A step value of the stdlib's
// Reduced variant ends the walk with its field; the starting accumulator is
// never tested.
Result<NativeStep, VMError> native_reduce(VM& vm, NativeFrame& frame) {
  switch (frame.step) {
    case 0: {
      auto r = reduce_start(vm, frame);
      if (!r) return fail(r.error());
      if (*r) return **r;
      break;
    }
    case kReduceEmpty:
      return NativeStep::done(frame.result);
    default: {
      VMValue acc = frame.result;
      if (const auto* inst = vm.object_as<VariantInstance>(acc);
          inst && vm.reduced_tag && inst->tag == *vm.reduced_tag && !inst->fields.empty())
        return NativeStep::done(inst->fields[0]);
      slot(vm, frame, kOut) = acc;
    }
  }
  std::optional<VMValue> item = next_item(vm, frame);
  if (!item) return NativeStep::done(slot(vm, frame, kOut));
  return call_fn(vm, frame, {slot(vm, frame, kOut), *item}, kReduceStep);
}

// (swap! a f x ...): stores f's value of (current x ...) into the atom, with
// no retry: whatever f did to the atom meanwhile is overwritten.
Result<NativeStep, VMError> native_swap(VM& vm, NativeFrame& frame) {
  if (frame.step == 1) {
    AtomCell* cell = vm.for_write<AtomCell>(slot(vm, frame, 0));
    if (!cell) return type_error("atom was collected during swap!");
    cell->value = frame.result;
    return NativeStep::done(frame.result);
  }
  size_t argc = vm.stack.size() - frame.fp;
  if (argc < 2) return fail(arity_error(2, argc));
  const AtomCell* cell = vm.object_as<AtomCell>(slot(vm, frame, 0));
  if (!cell) return type_error("swap! expects an atom");
  if (auto r = vm.grow_stack(argc); !r) return fail(r.error());
  vm.stack.push_back(cell->value);
  for (size_t i = 2; i < argc; ++i) {
    VMValue x = vm.stack[frame.fp + i];
    vm.stack.push_back(x);
  }
  VMValue f = slot(vm, frame, 1);
  vm.stack.push_back(f);
  return NativeStep::call(static_cast<uint32_t>(argc - 1), 1);
}

}  // namespace qv

// Sorting natives over a stable merge sort that ends and keeps every element
// whatever the order predicate answers.
#include "natives/sorting.hpp"

#include <optional>
#include <vector>

#include "base/stable_sort.hpp"
#include "natives/args.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

// The natural order: integers and floats by value (an integer against a
// float as the nearest double; NaN is neither less nor greater); nothing
// else is ordered, and nothing fails.
bool natural_less(VMValue a, VMValue b) {
  if (a.is_int()) {
    if (b.is_int()) return a.i() < b.i();
    if (b.is_float()) return static_cast<double>(a.i()) < b.f();
    return false;
  }
  if (a.is_float()) {
    if (b.is_float()) return a.f() < b.f();
    if (b.is_int()) return a.f() < static_cast<double>(b.i());
  }
  return false;
}

// The elements of nil, a live list or vector, or a live set (in its
// iteration order); nothing for anything else.
std::optional<std::vector<VMValue>> elements_of(const VM& vm, VMValue coll) {
  if (coll.is_nil()) return std::vector<VMValue>();
  if (const SeqData* seq = vm.seq_of(coll)) return std::vector<VMValue>(seq->data.begin(), seq->data.end());
  if (const SetObj* set = vm.object_as<SetObj>(coll)) return std::vector<VMValue>(set->set.begin(), set->set.end());
  return std::nullopt;
}

// The "less" predicate of a comparison function. An integer answer orders by
// its sign, true means less; false asks again with the arguments swapped,
// where a positive integer means less. The first failure is parked and
// answers "not less" from then on, without calling cmp again.
class ComparatorLess {
 public:
  ComparatorLess(VM& vm, VMValue cmp, std::optional<VMError>& parked) : vm_(vm), cmp_(cmp), parked_(parked) {}

  bool operator()(VMValue a, VMValue b) {
    auto first = call(a, b);
    if (!first) return false;
    if (first->is_int()) return first->i() < 0;
    if (!first->is_bool()) return false;
    if (first->b()) return true;
    auto second = call(b, a);
    return second && second->is_int() && second->i() > 0;
  }

 private:
  std::optional<VMValue> call(VMValue x, VMValue y) {
    if (parked_) return std::nullopt;
    const VMValue pair[2] = {x, y};
    auto r = vm_.apply(cmp_, pair);
    if (!r) {
      parked_ = r.error();
      return std::nullopt;
    }
    return *r;
  }

  VM& vm_;
  VMValue cmp_;
  std::optional<VMError>& parked_;
};

struct Keyed {
  VMValue key;
  VMValue item;
};

}  // namespace

// (sort coll) and (sort cmp coll): a new list of the elements, in natural
// order or ordered by cmp; a failure of cmp is returned after the sort.
NativeResult native_sort(VM& vm, NativeArgs args) {
  if (auto e = check_range(args, 1, 2)) return fail(*e);
  auto items = elements_of(vm, args.back());
  if (!items) return type_error("sort requires a collection");
  if (args.size() == 1) {
    stable_sort(*items, [](VMValue a, VMValue b) { return natural_less(a, b); });
    return vm.make_list(std::move(*items));
  }
  // Rooted while cmp runs: the elements (the array only permutes them) and
  // cmp itself.
  VM::RootGuard keep_items(vm, *items);
  VM::RootGuard keep_cmp(vm, args[0]);
  std::optional<VMError> parked;
  stable_sort(*items, ComparatorLess(vm, args[0], parked));
  if (parked) return fail(std::move(*parked));
  return vm.make_list(std::move(*items));
}

// (sort-by keyfn coll): a new list of the elements in the natural order of
// their keys; keyfn is called exactly once for each element, in order, by
// the machine (the first failure ends it). The frame's slots:
//   [fp+0] keyfn   [fp+1] the elements, a vector   [fp+2] the next index
//   [fp+3] the keys so far, a vector that only this frame holds
Result<NativeStep, VMError> native_sort_by(VM& vm, NativeFrame& frame) {
  auto slot = [&](uint32_t i) -> VMValue& { return vm.stack[frame.fp + i]; };
  if (frame.step == 0) {
    size_t argc = vm.stack.size() - frame.fp;
    if (argc != 2) return fail(arity_error(2, argc));
    auto items = elements_of(vm, slot(1));
    if (!items) return type_error("sort-by requires a collection");
    VMValue elements = vm.make_seq(VVec::from_range(items->begin(), items->end()), SeqKind::Vector);
    VMValue keys = vm.make_seq(VVec(), SeqKind::Vector);
    if (auto r = vm.grow_stack(4); !r) return fail(r.error());
    vm.stack.resize(size_t{frame.fp} + 4);
    slot(1) = elements;
    slot(2) = VMValue::integer(0);
    slot(3) = keys;
  } else {
    vm.object_as<SeqData>(slot(3))->data.push_back_inplace(frame.result);
  }
  const VVec& items = vm.seq_of(slot(1))->data;
  auto i = static_cast<size_t>(slot(2).i());
  if (i < items.size()) {
    slot(2) = VMValue::integer(static_cast<int64_t>(i + 1));
    VMValue item = items[i], keyfn = slot(0);
    vm.stack.push_back(item);
    vm.stack.push_back(keyfn);
    return NativeStep::call(1, 1);
  }
  const VVec& keys = vm.seq_of(slot(3))->data;
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (size_t k = 0; k < items.size(); ++k) keyed.push_back({keys[k], items[k]});
  stable_sort(keyed, [](const Keyed& a, const Keyed& b) { return natural_less(a.key, b.key); });
  std::vector<VMValue> sorted;
  sorted.reserve(keyed.size());
  for (const Keyed& k : keyed) sorted.push_back(k.item);
  return NativeStep::done(vm.make_list(std::move(sorted)));
}

}  // namespace qv

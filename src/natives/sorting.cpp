// Sorting natives over a stable merge sort that ends and keeps every element
// whatever the order predicate answers.
#include "natives/sorting.hpp"

#include <algorithm>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include "base/stable_sort.hpp"
#include "natives/args.hpp"
#include "natives/coll.hpp"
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

// Pays the machine's budget once for every chunk of a loop's elements
// (copying millions of elements touches fresh memory, which takes a while);
// false when the loop is to stop.
class ChunkPay {
 public:
  explicit ChunkPay(const VM& vm) : budget_(vm.heap.budget()) {}
  bool operator()() { return i_++ % kChunk != 0 || pay(budget_, kChunk); }

 private:
  static constexpr size_t kChunk = size_t{16} << 10;
  StepBudget* budget_;
  size_t i_ = 0;
};

// Copies a range, paying the budget; stopped, the copy ends part-way.
template <class It>
std::vector<VMValue> copied(const VM& vm, It it, It end, size_t n) {
  ChunkPay go(vm);
  std::vector<VMValue> out;
  out.reserve(n);
  for (; it != end && go(); ++it) out.push_back(*it);
  return out;
}

// The elements of nil, a live list or vector, or a live set (in its
// iteration order); nothing for anything else. Stopped by the budget, part
// of them (the native's answer is then the halt).
std::optional<std::vector<VMValue>> elements_of(const VM& vm, VMValue coll) {
  if (coll.is_nil()) return std::vector<VMValue>();
  if (const SeqData* seq = vm.seq_of(coll)) return copied(vm, seq->data.begin(), seq->data.end(), seq->data.size());
  if (const SetObj* set = vm.object_as<SetObj>(coll)) return copied(vm, set->set.begin(), set->set.end(), set->set.size());
  return std::nullopt;
}

// The same elements as a vector: a list's or vector's own, a set's built
// paying the budget (stopped, part of them).
std::optional<VVec> element_vector(const VM& vm, VMValue coll) {
  if (coll.is_nil()) return VVec();
  if (const SeqData* seq = vm.seq_of(coll)) return seq->data;
  if (const SetObj* set = vm.object_as<SetObj>(coll)) return VVec::from_range(set->set.begin(), set->set.end(), vm.heap.budget());
  return std::nullopt;
}

// Whether the machine's budget stopped a loop: the native then ends with
// the halt, and what the loop answered is not used.
bool halted(const VM& vm) { return stopped(vm.heap.budget()); }

// A new list of [first, last), built paying the budget; stopped, the halt.
template <class It>
Result<VMValue, VMError> list_of(VM& vm, It first, It last) {
  auto items = paid_vector(vm, first, last);
  if (!items) return fail(std::move(items.error()));
  return vm.make_seq(std::move(*items), SeqKind::List);
}

struct Keyed {
  VMValue key;
  VMValue item;
};

// Sorts items in the natural order of key(item), asking the host in between;
// its halt ends the sort.
template <class T, class Key>
Result<void, VMError> natural_sort(VM& vm, std::vector<T>& items, Key key) {
  std::optional<VMError> halted;
  // A question of the sort's comes after at most kMergeChunk elements.
  auto go = [&] {
    if (vm.host.pay(stable_sort_detail::kMergeChunk)) return true;
    halted = vm.host.halt_error();
    return false;
  };
  if (!stable_sort(items, [&](const T& a, const T& b) { return natural_less(key(a), key(b)); }, go))
    return fail(std::move(*halted));
  return {};
}

}  // namespace

// (sort coll) and (sort cmp coll): a new list of the elements, in natural
// order or ordered by cmp. With cmp the sort is a bottom-up merge sort that
// the machine steps: each comparison is a call made by the instruction loop,
// and every piece of the sort's state lives in the frame's slots:
//   [fp+0] cmp   [fp+1] the run being read, a vector  [fp+2] the run being
//   written, a vector (both only this frame holds, written in place)
//   [fp+3] the width of the runs   [fp+4] the start of the merge
//   [fp+5] the next index of the left run   [fp+6] of the right run
// An element of the right run goes first only when it is less than the left
// one (stable); every pass is bounded by the element count, so the sort ends
// whatever cmp answers, and a failing cmp ends it at that call.
namespace {

constexpr uint32_t kCmp = 0, kSrc = 1, kDst = 2, kWidth = 3, kLo = 4, kLeft = 5, kRight = 6, kSortSlots = 7;
// The steps that receive cmp's answer for (right, left), then for (left, right).
constexpr uint32_t kFirstAnswer = 1, kSwappedAnswer = 2;

struct MergeSort {
  VM& vm;
  const NativeFrame& frame;

  VMValue& slot(uint32_t i) const { return vm.stack[frame.fp + i]; }
  size_t index(uint32_t i) const { return static_cast<size_t>(slot(i).i()); }
  void set_index(uint32_t i, size_t v) const { slot(i) = VMValue::integer(static_cast<int64_t>(v)); }
  const VVec& run(uint32_t i) const { return vm.seq_of(slot(i))->data; }
  size_t count() const { return run(kSrc).size(); }
  size_t mid() const { return std::min(count(), index(kLo) + index(kWidth)); }
  size_t hi() const { return std::min(count(), index(kLo) + 2 * index(kWidth)); }

  // Places the left run's (or the right run's) next element in the output.
  void take(bool right) const {
    size_t i = index(kLeft), j = index(kRight);
    VMValue v = run(kSrc)[right ? j : i];
    vm.for_write<SeqData>(slot(kDst))->data.set_inplace(i + j - mid(), v);
    set_index(right ? kRight : kLeft, (right ? j : i) + 1);
  }

  // Merges until a comparison is needed (cmp is called with the right run's
  // element first) or the sort is done.
  Result<NativeStep, VMError> advance() const {
    for (;;) {
      size_t n = count();
      if (index(kWidth) >= n) return done(list_of(vm, run(kSrc).begin(), run(kSrc).end()));
      size_t i = index(kLeft), j = index(kRight);
      if (i < mid() && j < hi()) return compare(run(kSrc)[j], run(kSrc)[i], kFirstAnswer);
      if (i < mid() || j < hi()) {
        take(j < hi());
        continue;
      }
      size_t lo = hi();
      if (lo >= n) {  // the pass is done: the runs swap roles and double
        std::swap(slot(kSrc), slot(kDst));
        set_index(kWidth, 2 * index(kWidth));
        lo = 0;
      }
      set_index(kLo, lo);
      set_index(kLeft, lo);
      set_index(kRight, mid());
    }
  }

  static Result<NativeStep, VMError> done(Result<VMValue, VMError> list) {
    if (!list) return fail(std::move(list.error()));
    return NativeStep::done(*list);
  }

  Result<NativeStep, VMError> compare(VMValue a, VMValue b, uint32_t next) const {
    if (auto r = vm.grow_stack(3); !r) return fail(r.error());
    VMValue cmp = slot(kCmp);
    vm.stack.push_back(a);
    vm.stack.push_back(b);
    vm.stack.push_back(cmp);
    return NativeStep::call(2, next);
  }

  // cmp's answer for (right, left): a negative integer or true puts the right
  // element first; false asks again swapped, where a positive integer does.
  Result<NativeStep, VMError> answered(uint32_t step, VMValue v) const {
    if (step == kFirstAnswer && v.is_bool() && !v.b()) {
      return compare(run(kSrc)[index(kLeft)], run(kSrc)[index(kRight)], kSwappedAnswer);
    }
    bool right_first = step == kFirstAnswer ? (v.is_int() ? v.i() < 0 : v.is_bool()) : (v.is_int() && v.i() > 0);
    take(right_first);
    return advance();
  }
};

// Lays out the slots over (cmp coll); the elements fill both runs.
Result<void, VMError> start_merge_sort(VM& vm, const NativeFrame& frame, VVec elements) {
  size_t n = elements.size();
  // A step holds collection off: the new runs need no rooting until they
  // are in their slots.
  VMValue cmp = vm.stack[frame.fp];
  VMValue src = vm.make_seq(elements, SeqKind::Vector);
  VMValue dst = vm.make_seq(std::move(elements), SeqKind::Vector);
  if (auto r = vm.grow_stack(kSortSlots); !r) return fail(r.error());
  vm.stack.resize(size_t{frame.fp} + kSortSlots);
  MergeSort s{vm, frame};
  s.slot(kCmp) = cmp;
  s.slot(kSrc) = src;
  s.slot(kDst) = dst;
  s.set_index(kWidth, 1);
  s.set_index(kLo, 0);
  s.set_index(kLeft, 0);
  s.set_index(kRight, std::min<size_t>(1, n));
  return {};
}

}  // namespace

Result<NativeStep, VMError> native_sort(VM& vm, NativeFrame& frame) {
  MergeSort s{vm, frame};
  if (frame.step != 0) return s.answered(frame.step, frame.result);
  size_t argc = vm.stack.size() - frame.fp;
  if (argc < 1 || argc > 2) return fail(arity_error(1, argc));
  if (argc == 1) {
    auto items = elements_of(vm, vm.stack.back());
    if (!items) return type_error("sort requires a collection");
    if (auto r = natural_sort(vm, *items, [](VMValue v) { return v; }); !r) return fail(r.error());
    return MergeSort::done(list_of(vm, items->begin(), items->end()));
  }
  auto elements = element_vector(vm, vm.stack.back());
  if (!elements) return type_error("sort requires a collection");
  if (halted(vm)) return abandon_build(vm, std::move(*elements), vm.host.halt_error());
  if (auto r = start_merge_sort(vm, frame, std::move(*elements)); !r) return fail(r.error());
  return s.advance();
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
    auto items = element_vector(vm, slot(1));
    if (!items) return type_error("sort-by requires a collection");
    if (halted(vm)) return abandon_build(vm, std::move(*items), vm.host.halt_error());
    VMValue elements = vm.make_seq(std::move(*items), SeqKind::Vector);
    VMValue keys = vm.make_seq(VVec(), SeqKind::Vector);
    if (auto r = vm.grow_stack(4); !r) return fail(r.error());
    vm.stack.resize(size_t{frame.fp} + 4);
    slot(1) = elements;
    slot(2) = VMValue::integer(0);
    slot(3) = keys;
  } else {
    vm.for_write<SeqData>(slot(3))->data.push_back_inplace(frame.result);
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
  // The keys beside their elements, walked together (positional lookups
  // would cost a descent each).
  const VVec& keys = vm.seq_of(slot(3))->data;
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  ChunkPay go(vm);
  for (auto item = items.begin(), key = keys.begin(); item != items.end(); ++item, ++key) {
    if (!go()) return fail(vm.host.halt_error());
    keyed.push_back({*key, *item});
  }
  if (auto r = natural_sort(vm, keyed, [](const Keyed& k) { return k.key; }); !r) return fail(r.error());
  auto sorted = keyed | std::views::transform([](const Keyed& k) -> const VMValue& { return k.item; });
  return MergeSort::done(list_of(vm, sorted.begin(), sorted.end()));
}

}  // namespace qv

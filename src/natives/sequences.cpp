// Sequence natives: slicing, reshaping and constructing lists and vectors.
// Results are new objects, never hash-consed; a persistent vector read from
// the heap is copied (in constant time) before anything is allocated.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/int128.hpp"
#include "natives/args.hpp"
#include "natives/coll.hpp"
#include "vm/vm.hpp"

namespace qv {
namespace {

// The number of values start, start + step, ... strictly before end (after,
// for a negative step), computed exactly: the counter never passes the
// 64-bit limits, since every value lies between start and end.
uint64_t range_count(int64_t start, int64_t end, int64_t step) {
  if (step == 0) return 0;
  Int128 span = step > 0 ? Int128(end) - Int128(start) : Int128(start) - Int128(end);
  if (span <= Int128(0)) return 0;
  Int128 stride = step > 0 ? Int128(step) : -Int128(step);
  return ((span + stride - Int128(1)) / stride).lo();
}

}  // namespace

// (rest coll): all but the first element, in a sequence of coll's kind.
NativeResult native_rest(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  if (args[0].is_nil()) return vm.make_seq(VVec(), SeqKind::List);
  if (const SeqData* seq = vm.seq_of(args[0])) {
    SeqKind kind = seq->kind();
    return vm.make_seq(seq->data.drop(1), kind);
  }
  return type_error("rest requires a sequence");
}

// (seq coll): nil for nil or an empty sequence, else a new list.
NativeResult native_seq(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  if (args[0].is_nil()) return VMValue::nil();
  if (const SeqData* seq = vm.seq_of(args[0])) {
    if (seq->data.empty()) return VMValue::nil();
    return vm.make_seq(seq->data, SeqKind::List);
  }
  return type_error("seq requires a seqable");
}

// (vec coll): a new vector of coll's elements.
NativeResult native_vec(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  if (args[0].is_nil()) return vm.make_seq(VVec(), SeqKind::Vector);
  if (const SeqData* seq = vm.seq_of(args[0])) return vm.make_seq(seq->data, SeqKind::Vector);
  return type_error("vec requires a sequence");
}

// (cons x coll): a list of x followed by coll's elements (a string's
// characters as one-character strings).
NativeResult native_cons(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  Heap::NoGc hold(vm.heap);  // the character strings live in `items` only
  VMValue coll = args[1];
  VVec items;
  if (const SeqData* seq = vm.seq_of(coll)) {
    if (!can_grow(seq->data.size(), 1)) return fail(collection_too_large());
    items = seq->data;
  } else if (const SharedString* s = vm.string_of(coll)) {
    SharedString text = *s;
    if (auto r = push_chars(vm, text, 0, items); !r) return abandon_build(vm, std::move(items), r.error());
  } else if (!coll.is_nil()) {
    return type_error("cons requires a sequence");
  }
  return vm.make_seq(items.push_front(args[0]), SeqKind::List);
}

// (take n coll): the first n elements, in a sequence of coll's kind.
NativeResult native_take(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  if (!args[0].is_int()) return type_error("take requires integer count");
  VMValue coll = args[1];
  if (coll.is_nil()) return vm.make_seq(VVec(), SeqKind::List);
  if (const SeqData* seq = vm.seq_of(coll)) {
    SeqKind kind = seq->kind();
    return vm.make_seq(seq->data.take(clamp_count(args[0].i(), seq->data.size())), kind);
  }
  return type_error("take requires a sequence");
}

// (drop n coll): coll without its first n elements, in a sequence of its
// kind; a string gives a list of its remaining characters.
NativeResult native_drop(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  if (!args[0].is_int()) return type_error("drop requires integer count");
  int64_t n = args[0].i();
  VMValue coll = args[1];
  if (coll.is_nil()) return vm.make_seq(VVec(), SeqKind::List);
  if (const SeqData* seq = vm.seq_of(coll)) {
    SeqKind kind = seq->kind();
    return vm.make_seq(seq->data.drop(clamp_count(n, seq->data.size())), kind);
  }
  if (const SharedString* s = vm.string_of(coll)) {
    Heap::NoGc hold(vm.heap);  // the character strings live in `items` only
    SharedString text = *s;
    VVec items;
    if (auto r = push_chars(vm, text, n < 0 ? 0 : static_cast<uint64_t>(n), items); !r)
      return abandon_build(vm, std::move(items), r.error());
    return vm.make_seq(std::move(items), SeqKind::List);
  }
  return type_error("drop requires a sequence");
}

// (drop-last coll) or (drop-last n coll): a vector of all but the last n
// elements. n counts as unsigned: a negative n drops everything.
NativeResult native_drop_last(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  uint64_t n = 1;
  VMValue coll = args[0];
  if (args.size() >= 2) {
    if (!args[0].is_int()) return type_error("drop-last n must be integer");
    n = static_cast<uint64_t>(args[0].i());
    coll = args[1];
  }
  if (coll.is_nil()) return vm.make_seq(VVec(), SeqKind::Vector);
  if (const SeqData* seq = vm.seq_of(coll)) {
    const size_t len = seq->data.size();
    const size_t keep = n >= len ? 0 : len - static_cast<size_t>(n);
    return vm.make_seq(seq->data.take(keep), SeqKind::Vector);
  }
  return type_error("drop-last requires a sequence");
}

// (reverse coll): a list of coll's elements in reverse order.
NativeResult native_reverse(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  VVec items;
  if (const SeqData* seq = vm.seq_of(args[0])) {
    for (const VMValue& v : seq->data) {
      if (auto r = vm.host_point(); !r) [[unlikely]]
        return abandon_build(vm, std::move(items), r.error());
      items.push_front_inplace(v);
    }
  } else if (!args[0].is_nil()) {
    return type_error("reverse requires a sequence");
  }
  return vm.make_seq(std::move(items), SeqKind::List);
}

// (concat coll ...): one list of the elements of every nil, list or vector
// argument, in order.
NativeResult native_concat(VM& vm, NativeArgs args) {
  VVec items;
  for (const VMValue& a : args) {
    if (a.is_nil()) continue;
    const SeqData* seq = vm.seq_of(a);
    if (!seq) return type_error("concat requires sequences");
    if (!can_grow(items.size(), seq->data.size())) return fail(collection_too_large());
    items = items.concat(seq->data);
  }
  return vm.make_seq(std::move(items), SeqKind::List);
}

// (range end), (range start end), (range start end step): a list of Ints.
NativeResult native_range(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 1)) return fail(*e);
  const size_t used = args.size() < 3 ? args.size() : 3;
  for (size_t i = 0; i < used; ++i)
    if (!args[i].is_int()) return type_error("range requires integer arguments");
  const int64_t start = used == 1 ? 0 : args[0].i();
  const int64_t end = used == 1 ? args[0].i() : args[1].i();
  const int64_t step = used == 3 ? args[2].i() : 1;
  const uint64_t n = range_count(start, end, step);
  if (n > kMaxBuiltElements) return fail(VMError::value_error("range too large"));
  VVec items;
  int64_t cur = start;
  for (uint64_t i = 0; i < n; ++i) {
    if (auto r = vm.host_point(); !r) [[unlikely]]
      return abandon_build(vm, std::move(items), r.error());
    items.push_back_inplace(VMValue::integer(cur));
    // The last value is the one before the end: no step past it is taken.
    if (i + 1 < n) cur += step;
  }
  return vm.make_seq(std::move(items), SeqKind::List);
}

// (repeat n x): a list of n copies of x; none for n <= 0.
NativeResult native_repeat(VM& vm, NativeArgs args) {
  if (auto e = check_min(args, 2)) return fail(*e);
  if (!args[0].is_int()) return type_error("repeat n must be integer");
  const int64_t n = args[0].i();
  if (n > 0 && static_cast<uint64_t>(n) > kMaxBuiltElements)
    return fail(VMError::value_error("repeat count too large"));
  VVec items;
  for (int64_t i = 0; i < n; ++i) {
    if (auto r = vm.host_point(); !r) [[unlikely]]
      return abandon_build(vm, std::move(items), r.error());
    items.push_back_inplace(args[1]);
  }
  return vm.make_seq(std::move(items), SeqKind::List);
}

// (list x ...)
NativeResult native_list_constructor(VM& vm, NativeArgs args) {
  return vm.make_seq(VVec::from_range(args.begin(), args.end()), SeqKind::List);
}

// (vector x ...)
NativeResult native_vector_constructor(VM& vm, NativeArgs args) {
  return vm.make_seq(VVec::from_range(args.begin(), args.end()), SeqKind::Vector);
}

}  // namespace qv

// The optic constructors: *>, <*, _idx, filtered, _slice, _when, _first and
// lens. Each returns a new optic object; the optics they are given are
// coerced into stored optic objects, keys and predicates into key boxes.
#include <optional>
#include <vector>

#include "natives/args.hpp"
#include "natives/optics_core.hpp"
#include "natives/optics_natives.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

using optics::Ctx;

VMValue store(Ctx& ctx, HeapObject obj) { return ctx.pin(VMValue::heap(ctx.vm.alloc(std::move(obj)))); }

HeapKey box(Ctx& ctx, VMValue v) { return store(ctx, KeyBox{v}).key(); }

// The optic a value stands for, with every key boxed and every step of a
// path stored as an optic object of its own: a keyword, symbol or string is
// a Key, an integer an Index, a vector a path of its coerced elements, an
// optic a copy of its kind.
Result<OpticKind, VMError> coerce_kind(Ctx& ctx, VMValue v) {
  if (v.is_keyword() || v.is_symbol() || ctx.vm.string_of(v)) return OpticKind{optic::Key{box(ctx, v)}};
  if (v.is_int()) return OpticKind{optic::Index{v.i()}};
  if (const OpticKind* k = ctx.vm.object_as<OpticKind>(v)) return *k;
  const SeqData* path = ctx.vm.seq_of(v);
  if (!path || path->kind() != SeqKind::Vector) return type_error("expected an optic");
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  VVec elements = path->data;
  optic::Compose c;
  c.optics.reserve(elements.size());
  for (const VMValue& e : elements) {
    auto k = coerce_kind(ctx, e);
    if (!k) return k;
    c.optics.push_back(store(ctx, std::move(*k)).key());
  }
  return OpticKind{std::move(c)};
}

// A path of the coerced arguments, in the order given by `order`.
NativeResult compose(VM& vm, NativeArgs args, bool reverse) {
  if (auto e = check_min(args, 1)) return fail(*e);
  Ctx ctx(vm, args);
  optic::Compose c;
  c.optics.resize(args.size());
  for (size_t n = 0; n < args.size(); ++n) {
    size_t i = reverse ? args.size() - 1 - n : n;
    auto k = coerce_kind(ctx, args[i]);
    if (!k) return fail(k.error());
    c.optics[n] = store(ctx, std::move(*k)).key();
  }
  return store(ctx, OpticKind{std::move(c)});
}

// A predicate of filtered or _when: a native function (or, for filtered, a
// keyword) in a new key box; any heap value held directly.
std::optional<HeapKey> predicate(Ctx& ctx, VMValue p, bool keyword_ok) {
  if (p.is_native() || (keyword_ok && p.is_keyword())) return box(ctx, p);
  if (p.is_heap()) return p.key();
  return std::nullopt;
}

}  // namespace

// (*> optic ...): a path of the optics, left to right.
NativeResult native_compose(VM& vm, NativeArgs args) { return compose(vm, args, false); }

// (<* optic ...): the same path, the last argument first; the arguments are
// coerced last to first.
NativeResult native_compose_reverse(VM& vm, NativeArgs args) { return compose(vm, args, true); }

// (_idx i)
NativeResult native_idx(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  if (!args[0].is_int()) return type_error("_idx requires an integer");
  Ctx ctx(vm);
  return store(ctx, OpticKind{optic::Index{args[0].i()}});
}

// (filtered pred)
NativeResult native_filtered(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  Ctx ctx(vm, args);
  auto p = predicate(ctx, args[0], true);
  if (!p) return type_error("filtered requires a predicate function or keyword");
  return store(ctx, OpticKind{optic::Filtered{*p}});
}

// (_slice start end): each bound an integer or nil.
NativeResult native_slice(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  auto bound = [](VMValue v) -> std::optional<std::optional<int64_t>> {
    if (v.is_int()) return std::optional<int64_t>(v.i());
    if (v.is_nil()) return std::optional<int64_t>();
    return std::nullopt;
  };
  auto from = bound(args[0]);
  if (!from) return type_error("_slice start must be integer or nil");
  auto to = bound(args[1]);
  if (!to) return type_error("_slice end must be integer or nil");
  Ctx ctx(vm);
  return store(ctx, OpticKind{optic::Slice{*from, *to}});
}

// (_when pred)
NativeResult native_when(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  Ctx ctx(vm, args);
  auto p = predicate(ctx, args[0], false);
  if (!p) return type_error("_when requires a predicate function");
  return store(ctx, OpticKind{optic::When{*p}});
}

// (_first optic)
NativeResult native_first_optic(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  Ctx ctx(vm, args);
  auto k = coerce_kind(ctx, args[0]);
  if (!k) return fail(k.error());
  HeapKey inner = store(ctx, std::move(*k)).key();
  return store(ctx, OpticKind{optic::First{inner}});
}

// (lens getter setter)
NativeResult native_lens(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  if (!args[0].is_heap()) return type_error("lens getter must be a function");
  if (!args[1].is_heap()) return type_error("lens setter must be a function");
  Ctx ctx(vm, args);
  return store(ctx, OpticKind{optic::Custom{args[0].key(), args[1].key()}});
}

}  // namespace qv

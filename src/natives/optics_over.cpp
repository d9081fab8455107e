// over: the single-step update, the path update (with the rewriting walk of
// a Deep step) and the first-match update of First optics. The function is
// called through the context, so every value it returns stays pinned until
// the rebuilt containers hold it.
#include <span>
#include <vector>

#include "natives/args.hpp"
#include "natives/optics_natives.hpp"
#include "natives/optics_set.hpp"
#include "natives/optics_view.hpp"
#include "natives/optics_walk.hpp"
#include "vm/vm.hpp"

namespace qv::optics {

namespace {

using Steps = std::span<const Optic>;

// Declared early because the updates recurse into each other: over_key_head and over_deep call
// over_path, over_nested calls both, and over_path hands a First step to over_first.
Result<VMValue, VMError> over_path(Ctx& ctx, Steps steps, VMValue f, VMValue t);
Result<Found, VMError> over_first(Ctx& ctx, Steps steps, VMValue f, VMValue t);

// The update at one focus: f itself, or the rest of a path.
using AtFocus = FunctionRef<Result<VMValue, VMError>(VMValue)>;

// A sequence with the elements at positions [start, end) updated in order.
Result<VMValue, VMError> update_range(Ctx& ctx, VMValue t, Range r, AtFocus at) {
  // The caller must have checked that t is a sequence and that r lies inside it, since neither is
  // tested here. Kind and elements are copied out before the first call, so nothing is read
  // through s once program code has run.
  const SeqData* s = ctx.vm.seq_of(t);
  SeqKind kind = s->kind;
  // Elements are read from src and written to out, so each update sees the original element
  // whatever earlier calls returned. An empty range calls nothing and gives a sequence with the
  // same elements.
  VVec src = s->data, out = src;
  for (int64_t p = r.start; p < r.end; ++p) {
    auto x = at(src[static_cast<size_t>(p)]);
    if (!x) return x;
    out.set_inplace(static_cast<size_t>(p), *x);
  }
  return new_seq(ctx, std::move(out), kind);
}

// A map with every value updated, in iteration order.
Result<VMValue, VMError> update_vals(Ctx& ctx, VMValue t, AtFocus at) {
  // The loop walks src while out changes, so the writes cannot disturb the iteration. Keys stay as
  // they are, and the map keeps its size.
  VMap src = ctx.vm.object_as<MapObj>(t)->map, out = src;
  for (const auto& [k, v] : src) {
    auto x = at(v);
    if (!x) return x;
    out.insert_inplace(k, *x);
  }
  return new_map(ctx, std::move(out));
}

// A map whose every key is replaced by its update (canonicalised); a later
// equal key replaces an earlier one.
Result<VMValue, VMError> update_keys(Ctx& ctx, VMValue t, AtFocus at) {
  // Here out starts empty instead of as a copy, because a copy would keep the old keys beside the
  // new ones. The result can be smaller than the source: if f returns 7 for both keys of a
  // two-entry map, one entry under 7 remains.
  VMap src = ctx.vm.object_as<MapObj>(t)->map, out = ctx.vm.heap.empty_map();
  for (const auto& [k, v] : src) {
    auto x = at(k);
    if (!x) return x;
    out.insert_inplace(canonical(ctx, *x), v);
  }
  return new_map(ctx, std::move(out));
}

Result<VMValue, VMError> over_key(Ctx& ctx, const Optic& o, VMValue f, VMValue t) {
  // Nil counts as an empty map: f is called with nil and its result becomes the only entry of a
  // new map. This holds where the key is the step updated directly; over_key_head, for a key with
  // steps after it, reports a type error for nil.
  if (t.is_nil()) {
    auto r = ctx.call1(f, t);
    if (!r) return r;
    return new_map(ctx, map_with(ctx, ctx.vm.heap.empty_map(), o.a, *r));
  }
  if (const MapObj* m = ctx.vm.object_as<MapObj>(t)) {
    VMap map = m->map;
    // An absent key is no reason to skip the call: f gets nil and its result is added under the
    // key. With f returning 1, the key :a turns {} into {:a 1}.
    auto r = ctx.call1(f, ctx.vm.map_get(map, o.a).value_or(VMValue::nil()));
    if (!r) return r;
    return new_map(ctx, map_with(ctx, map, o.a, *r));
  }
  if (const VariantInstance* inst = ctx.vm.object_as<VariantInstance>(t)) {
    auto field = variant_field(ctx.vm, *inst, o.a);
    // A variant cannot gain a field, so a key it lacks leaves it unchanged and f is not called.
    if (!field) return t;
    auto r = ctx.call1(f, field->value);
    if (!r) return r;
    return variant_with_field(ctx, t, field->index, *r);
  }
  return type_error("key optic requires a map or variant");
}

Result<VMValue, VMError> over_each(Ctx& ctx, VMValue f, VMValue t) {
  if (const SeqData* s = ctx.vm.seq_of(t)) {
    SeqKind kind = s->kind;
    VVec src = s->data, out;
    for (const VMValue& e : src) {
      auto r = ctx.call1(f, e);
      if (!r) return r;
      out.push_back_inplace(*r);
    }
    return new_seq(ctx, std::move(out), kind);
  }
  if (const SetObj* s = ctx.vm.object_as<SetObj>(t)) {
    // Results are canonicalised and collected into an empty set, so equal results merge: a set of
    // 1 and 2 with an f that returns 0 for both becomes a set of one element.
    VSet src = s->set, out = ctx.vm.heap.empty_set();
    for (const VMValue& e : src) {
      auto r = ctx.call1(f, e);
      if (!r) return r;
      out.insert_inplace(canonical(ctx, *r));
    }
    return new_set(ctx, std::move(out));
  }
  return type_error("each optic requires a sequence or set");
}

Result<VMValue, VMError> over_deep(Ctx& ctx, Steps rest, VMValue f, VMValue t) {
  // With no steps left f itself is the update at a node; otherwise the rest of the path is applied
  // there, starting from that node.
  if (rest.empty()) return rewrite_deep(ctx, t, false, [&](VMValue n) { return ctx.call1(f, n); });
  return rewrite_deep(ctx, t, true, [&](VMValue n) { return over_path(ctx, rest, f, n); });
}

Result<VMValue, VMError> over_nested(Ctx& ctx, const Optic& o, VMValue f, VMValue t) {
  // over_path takes no level for a single step, so optics nested one inside the other are counted
  // here.
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  if (o.tag == Tag::First) {
    Optic inner;
    if (auto r = first_inner(ctx.vm, o, inner); !r) return fail(r.error());
    auto r = over_first(ctx, Steps(&inner, 1), f, t);
    if (!r) return fail(r.error());
    // The found flag is dropped: over has no way to report a missing match, and a search that
    // finds none gives back the target it was passed.
    return r->value;
  }
  // An empty path focuses on the target itself, so f is applied to t directly.
  if (path_size(ctx.vm, o) == 0) return ctx.call1(f, t);
  // The list owns the steps that over_path and its recursion see only as spans, so it must live
  // until that call returns.
  StepList steps;
  if (auto r = path_steps(ctx.vm, o, steps); !r) return fail(r.error());
  return over_path(ctx, steps, f, t);
}

// A Key step at the head of a path.
Result<VMValue, VMError> over_key_head(Ctx& ctx, const Optic& head, Steps rest, VMValue f, VMValue t) {
  if (const MapObj* m = ctx.vm.object_as<MapObj>(t)) {
    VMap map = m->map;
    // The rest of the path runs on the old value first and the map is rebuilt afterwards, from the
    // inside out. An absent key passes nil on, and the next step decides whether nil is
    // acceptable.
    auto r = over_path(ctx, rest, f, ctx.vm.map_get(map, head.a).value_or(VMValue::nil()));
    if (!r) return r;
    return new_map(ctx, map_with(ctx, map, head.a, *r));
  }
  if (const VariantInstance* inst = ctx.vm.object_as<VariantInstance>(t)) {
    auto field = variant_field(ctx.vm, *inst, head.a);
    if (!field) return t;
    auto r = over_path(ctx, rest, f, field->value);
    if (!r) return r;
    return variant_with_field(ctx, t, field->index, *r);
  }
  return type_error("key requires map or variant");
}

// Each call peels off the head, updates what it focuses on through the rest, and rebuilds the
// container on the way back. For the path [:a 1] on {:a [10 20]} with an f that adds 1, the key
// step reads [10 20], over updates position 1 to give [10 21], and the key step binds that under
// :a.
Result<VMValue, VMError> over_path(Ctx& ctx, Steps steps, VMValue f, VMValue t) {
  if (steps.empty()) return ctx.call1(f, t);
  if (steps.size() == 1) return over(ctx, steps[0], f, t);
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  const Optic& head = steps[0];
  Steps rest = steps.subspan(1);
  // AtFocus keeps just the address of this lambda, so it is a named local that outlives the update
  // calls below.
  auto on_rest = [&](VMValue x) { return over_path(ctx, rest, f, x); };
  switch (head.tag) {
    case Tag::Some: return t.is_nil() ? t : over_path(ctx, rest, f, t);
    case Tag::Key: return over_key_head(ctx, head, rest, f, t);
    case Tag::Index: {
      const SeqData* s = ctx.vm.seq_of(t);
      if (!s) return type_error("index requires sequence");
      auto p = index_position(head.index, s->data.size());
      if (!p) return t;
      // One position p is the range [p, p + 1), so an index shares the slice's loop. An index
      // outside the sequence has already returned t without calling f.
      return update_range(ctx, t, Range{static_cast<int64_t>(*p), static_cast<int64_t>(*p) + 1}, on_rest);
    }
    case Tag::Slice: {
      const SeqData* s = ctx.vm.seq_of(t);
      if (!s) return type_error("slice optic requires a sequence");
      return update_range(ctx, t, slice_range(head, s->data.size()), on_rest);
    }
    case Tag::Each: {
      const SeqData* s = ctx.vm.seq_of(t);
      if (!s) return type_error("each requires sequence");
      return update_range(ctx, t, Range{0, static_cast<int64_t>(s->data.size())}, on_rest);
    }
    case Tag::Vals:
      if (!ctx.vm.object_as<MapObj>(t)) return type_error("vals requires map");
      return update_vals(ctx, t, on_rest);
    case Tag::Keys:
      if (!ctx.vm.object_as<MapObj>(t)) return type_error("keys optic requires a map");
      return update_keys(ctx, t, on_rest);
    case Tag::Deep: return over_deep(ctx, rest, f, t);
    case Tag::Compose: {
      // The inner steps are spliced in front of the rest, so [[:a :b] :c] goes on as :a :b :c. The
      // list must outlive the call that walks it.
      StepList all;
      if (auto r = expand_head(ctx.vm, head, rest, all); !r) return fail(r.error());
      return over_path(ctx, all, f, t);
    }
    case Tag::First: {
      // The steps after a First join the search, so a candidate of the inner optic counts as a
      // match only if the rest finds a focus in it too.
      StepList all;
      if (auto e = expand_head(ctx.vm, head, rest, all); !e) return fail(e.error());
      auto r = over_first(ctx, all, f, t);
      if (!r) return fail(r.error());
      return r->value;
    }
    case Tag::Custom: {
      auto a = ctx.call1(head.a, t);
      if (!a) return a;
      auto b = over_path(ctx, rest, f, *a);
      if (!b) return b;
      VMValue args[] = {t, *b};
      return ctx.call(head.b, args);
    }
    // Filtered, When, FalsyKey and Compare arrive here. A new tag without its own case would also
    // land here and be treated as a test.
    default: {  // the focus tests
      auto h = test_holds(ctx, head, t);
      if (!h) return fail(h.error());
      return *h ? over_path(ctx, rest, f, t) : t;
    }
  }
}

// The first-match update of one step: f called at most once.
Result<Found, VMError> over_first_one(Ctx& ctx, const Optic& o, VMValue f, VMValue t) {
  // The position must be inside the sequence; the caller ensures this by returning early on an
  // empty range. For a slice of [10 20 30] starting at 1, an f that adds 1 gives [10 21 30].
  auto at_position = [&](size_t i) -> Result<Found, VMError> {
    const SeqData* s = ctx.vm.seq_of(t);
    SeqKind kind = s->kind;
    VVec data = s->data;
    auto r = ctx.call1(f, data[i]);
    if (!r) return fail(r.error());
    return Found{new_seq(ctx, data.set(i, *r), kind), true};
  };
  switch (o.tag) {
    case Tag::Each:
    case Tag::Slice: {
      const SeqData* s = ctx.vm.seq_of(t);
      // A target of the wrong type is a failed match in this search, whereas over reports a type
      // error for the same step.
      if (!s) return Found{t, false};
      Range r = o.tag == Tag::Each ? Range{0, static_cast<int64_t>(s->data.size())} : slice_range(o, s->data.size());
      if (r.empty()) return Found{t, false};
      return at_position(static_cast<size_t>(r.start));
    }
    case Tag::Vals:
    case Tag::Keys: {
      const MapObj* m = ctx.vm.object_as<MapObj>(t);
      if (!m || m->map.empty()) return Found{t, false};
      VMap map = m->map;
      auto [k, v] = *map.begin();
      auto r = ctx.call1(f, o.tag == Tag::Vals ? v : k);
      if (!r) return fail(r.error());
      // The old key is erased before the new one goes in; in the other order, an f that returns
      // the key unchanged would lose the entry. The value moves to the new key.
      VMap out = o.tag == Tag::Vals ? map.insert(k, *r) : map.erase(k).insert(canonical(ctx, *r), v);
      return Found{new_map(ctx, std::move(out)), true};
    }
    // The first node of a deep walk is the target itself, so a final Deep needs no walk.
    case Tag::Deep: {
      auto r = ctx.call1(f, t);
      if (!r) return fail(r.error());
      return Found{*r, true};
    }
    case Tag::Compose: {
      Ctx::Level level(ctx);
      if (auto e = ctx.too_deep()) return fail(*e);
      StepList steps;
      if (auto r = path_steps(ctx.vm, o, steps); !r) return fail(r.error());
      return over_first(ctx, steps, f, t);
    }
    default: {  // written back through the single-step set
      auto first = view_first(ctx, o, t);
      if (!first) return fail(first.error());
      // Nil means no focus here, so a key bound to nil does not reach f, unlike in over_key.
      if (first->is_nil()) return Found{t, false};
      auto r = ctx.call1(f, *first);
      if (!r) return fail(r.error());
      auto s = set_step(ctx, o, *r, t);
      if (!s) return fail(s.error());
      return Found{*s, true};
    }
  }
}

Result<Found, VMError> over_first(Ctx& ctx, Steps steps, VMValue f, VMValue t) {
  // With no steps left the target is the focus, and it counts as found even when it is nil.
  if (steps.empty()) {
    auto r = ctx.call1(f, t);
    if (!r) return fail(r.error());
    return Found{*r, true};
  }
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  if (steps.size() == 1) return over_first_one(ctx, steps[0], f, t);
  const Optic& head = steps[0];
  Steps rest = steps.subspan(1);
  switch (head.tag) {
    case Tag::Filtered:
    case Tag::When:
    case Tag::FalsyKey:
    case Tag::Compare: {
      auto h = test_holds(ctx, head, t);
      if (!h) return fail(h.error());
      // The false flag reports that this candidate did not match, and f has not been called for
      // it.
      if (!*h) return Found{t, false};
      return over_first(ctx, rest, f, t);
    }
    case Tag::Deep:
      return first_deep(ctx, t, [&](VMValue node) { return over_first(ctx, rest, f, node); });
    case Tag::Each:
    case Tag::Slice:
    case Tag::Vals:
    case Tag::Keys:
      return first_each(ctx, head, t, [&](VMValue x) { return over_first(ctx, rest, f, x); });
    case Tag::Compose: {
      StepList all;
      if (auto r = expand_head(ctx.vm, head, rest, all); !r) return fail(r.error());
      return over_first(ctx, all, f, t);
    }
    default: break;  // Key, Index, Some, First, Custom
  }
  bool single_place = head.tag == Tag::Key || head.tag == Tag::Index;
  return first_through(ctx, head, t, single_place, [&](VMValue x) { return over_first(ctx, rest, f, x); });
}

}  // namespace

// Updates every focus of one optic. over_path comes back here for its last step, so the type
// checks and the nil handling below also apply at the end of a path. Where a step has no focus, t
// is returned as it is.
Result<VMValue, VMError> over(Ctx& ctx, const Optic& o, VMValue f, VMValue t) {
  auto call_f = [&](VMValue x) { return ctx.call1(f, x); };
  switch (o.tag) {
    case Tag::Key: return over_key(ctx, o, f, t);
    case Tag::Index: {
      const SeqData* s = ctx.vm.seq_of(t);
      if (!s) return type_error("index optic requires a sequence");
      auto p = index_position(o.index, s->data.size());
      if (!p) return t;
      return update_range(ctx, t, Range{static_cast<int64_t>(*p), static_cast<int64_t>(*p) + 1}, call_f);
    }
    case Tag::Slice: {
      const SeqData* s = ctx.vm.seq_of(t);
      if (!s) return type_error("slice optic requires a sequence");
      return update_range(ctx, t, slice_range(o, s->data.size()), call_f);
    }
    case Tag::Each: return over_each(ctx, f, t);
    case Tag::Vals:
      if (!ctx.vm.object_as<MapObj>(t)) return type_error("vals optic requires a map");
      return update_vals(ctx, t, call_f);
    case Tag::Keys:
      if (!ctx.vm.object_as<MapObj>(t)) return type_error("keys optic requires a map");
      return update_keys(ctx, t, call_f);
    case Tag::Deep: return over_deep(ctx, {}, f, t);
    case Tag::Some: return t.is_nil() ? t : ctx.call1(f, t);
    case Tag::Compose:
    case Tag::First: return over_nested(ctx, o, f, t);
    case Tag::Custom: {
      // The getter runs first, then f on its value, and last the setter with the original target
      // and the new value. With target 5, a getter that adds 1 and an f that doubles, the setter
      // receives 5 and 12, and its result is the answer.
      auto a = ctx.call1(o.a, t);
      if (!a) return a;
      auto b = ctx.call1(f, *a);
      if (!b) return b;
      VMValue args[] = {t, *b};
      return ctx.call(o.b, args);
    }
    default: {  // the focus tests
      auto h = test_holds(ctx, o, t);
      if (!h) return fail(h.error());
      return *h ? ctx.call1(f, t) : t;
    }
  }
}

}  // namespace qv::optics

// sett: the single-step set, the path set (with the rewriting walk of a Deep
// step) and the first-match set of First optics.
//
// The first-match set is written once for two uses: writing a value at the
// first focus of a path, and writing there the path set of further steps
// (`rest`) applied to the focus. The second serves a First step inside a
// path: the focus is found by the set's own search and rewritten where it
// was found, so the value written always derives from the value replaced.
#include "natives/optics_set.hpp"

#include <span>
#include <vector>

#include "natives/args.hpp"
#include "natives/optics_natives.hpp"
#include "natives/optics_view.hpp"
#include "natives/optics_walk.hpp"
#include "vm/vm.hpp"

namespace qv::optics {

namespace {

using Steps = std::span<const Optic>;

Result<VMValue, VMError> set_path(Ctx& ctx, Steps steps, VMValue v, VMValue t);
Result<Found, VMError> set_first(Ctx& ctx, Steps steps, Steps rest, VMValue v, VMValue t);

// What a first-match set writes at a focus x: v, or the path set of `rest`
// with v on x.
Result<VMValue, VMError> written(Ctx& ctx, Steps rest, VMValue v, VMValue x) {
  if (rest.empty()) return v;
  return set_path(ctx, rest, v, x);
}

// Deep as a single step writes one level: the elements of a sequence, the
// values of a map, or the target itself.
VMValue set_deep(Ctx& ctx, VMValue v, VMValue t) {
  if (const SeqData* s = ctx.vm.seq_of(t)) {
    SeqKind kind = s->kind;
    VVec out;
    for (size_t i = 0, n = s->data.size(); i < n; ++i) out.push_back_inplace(v);
    return new_seq(ctx, std::move(out), kind);
  }
  if (const MapObj* m = ctx.vm.object_as<MapObj>(t)) {
    VMap out = m->map;
    for (const auto& e : m->map) out.insert_inplace(e.first, v);
    return new_map(ctx, std::move(out));
  }
  return v;
}

Result<VMValue, VMError> set_key(Ctx& ctx, const Optic& o, VMValue v, VMValue t) {
  if (t.is_nil()) return new_map(ctx, map_with(ctx, ctx.vm.heap.empty_map(), o.a, v));
  if (const MapObj* m = ctx.vm.object_as<MapObj>(t)) {
    VMap map = m->map;
    return new_map(ctx, map_with(ctx, map, o.a, v));
  }
  if (const VariantInstance* inst = ctx.vm.object_as<VariantInstance>(t)) {
    auto f = variant_field(ctx.vm, *inst, o.a);
    return f ? variant_with_field(ctx, t, f->index, v) : t;
  }
  return type_error("key optic requires a map or variant");
}

Result<VMValue, VMError> set_nested(Ctx& ctx, const Optic& o, VMValue v, VMValue t) {
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  StepList steps;
  if (o.tag == Tag::First) {
    if (auto r = first_steps(ctx.vm, o, steps); !r) return fail(r.error());
    auto found = set_first(ctx, steps, {}, v, t);
    if (!found) return fail(found.error());
    return found->value;
  }
  if (path_size(ctx.vm, o) == 0) return v;
  if (auto r = path_steps(ctx.vm, o, steps); !r) return fail(r.error());
  return set_path(ctx, steps, v, t);
}

// Each, Vals or Slice as the head of a path: every focus replaced by the
// path set of the rest on it.
Result<VMValue, VMError> set_each_focus(Ctx& ctx, const Optic& head, Steps rest, VMValue v, VMValue t) {
  if (head.tag == Tag::Vals) {
    const MapObj* m = ctx.vm.object_as<MapObj>(t);
    if (!m) return type_error("vals optic requires a map");
    VMap src = m->map, out = src;
    for (const auto& [k, x] : src) {
      auto r = set_path(ctx, rest, v, x);
      if (!r) return r;
      out.insert_inplace(k, *r);
    }
    return new_map(ctx, std::move(out));
  }
  const SeqData* s = ctx.vm.seq_of(t);
  if (!s) return type_error(head.tag == Tag::Each ? "each optic requires a sequence" : "slice optic requires a sequence");
  SeqKind kind = s->kind;
  VVec src = s->data, out = src;
  Range r = head.tag == Tag::Each ? Range{0, static_cast<int64_t>(src.size())} : slice_range(head, src.size());
  for (int64_t p = r.start; p < r.end; ++p) {
    auto x = set_path(ctx, rest, v, src[static_cast<size_t>(p)]);
    if (!x) return x;
    out.set_inplace(static_cast<size_t>(p), *x);
  }
  return new_seq(ctx, std::move(out), kind);
}

Result<VMValue, VMError> set_path(Ctx& ctx, Steps steps, VMValue v, VMValue t) {
  if (steps.empty()) return v;
  if (steps.size() == 1) return set_step(ctx, steps[0], v, t);
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  const Optic& head = steps[0];
  Steps rest = steps.subspan(1);
  switch (head.tag) {
    case Tag::Compose: {
      StepList all;
      if (auto r = expand_head(ctx.vm, head, rest, all); !r) return fail(r.error());
      return set_path(ctx, all, v, t);
    }
    case Tag::First: {
      StepList inner;
      if (auto r = first_steps(ctx.vm, head, inner); !r) return fail(r.error());
      auto found = set_first(ctx, inner, rest, v, t);
      if (!found) return fail(found.error());
      return found->value;
    }
    case Tag::Key:
    case Tag::Index:
    case Tag::Custom: {
      auto focus = view(ctx, head, t);
      if (!focus) return focus;
      auto inner = set_path(ctx, rest, v, *focus);
      if (!inner) return inner;
      return set_step(ctx, head, *inner, t);
    }
    case Tag::Some: return t.is_nil() ? t : set_path(ctx, rest, v, t);
    case Tag::Each:
    case Tag::Vals:
    case Tag::Slice: return set_each_focus(ctx, head, rest, v, t);
    case Tag::Keys: return type_error("set not supported for keys optic");
    case Tag::Deep:
      return rewrite_deep(ctx, t, true, [&](VMValue node) { return set_path(ctx, rest, v, node); });
    default: {  // the focus tests
      auto h = test_holds(ctx, head, t);
      if (!h) return fail(h.error());
      return *h ? set_path(ctx, rest, v, t) : t;
    }
  }
}

// The first-match set of one step: the focus is the one the search finds.
Result<Found, VMError> set_first_single(Ctx& ctx, const Optic& s, Steps rest, VMValue v, VMValue t) {
  if (s.tag == Tag::Compose || (s.tag == Tag::First && !rest.empty())) {
    StepList all;
    if (auto r = expand_head(ctx.vm, s, {}, all); !r) return fail(r.error());
    return set_first(ctx, all, rest, v, t);
  }
  auto first = view_first(ctx, s, t);
  if (!first) return fail(first.error());
  if (first->is_nil()) return Found{t, false};
  switch (s.tag) {
    case Tag::Keys: return type_error("set not supported for keys optic");
    case Tag::Deep: {
      auto w = written(ctx, rest, v, t);
      if (!w) return fail(w.error());
      return Found{*w, true};
    }
    case Tag::Each:
    case Tag::Slice: {
      const SeqData* seq = ctx.vm.seq_of(t);
      if (!seq) return type_error(s.tag == Tag::Each ? "each optic requires a sequence" : "slice optic requires a sequence");
      SeqKind kind = seq->kind;
      VVec data = seq->data;
      size_t at = s.tag == Tag::Each ? 0 : static_cast<size_t>(slice_range(s, data.size()).start);
      auto w = written(ctx, rest, v, *first);
      if (!w) return fail(w.error());
      return Found{new_seq(ctx, data.set(at, *w), kind), true};
    }
    case Tag::Vals: {
      VMap map = ctx.vm.object_as<MapObj>(t)->map;  // the search read a value of this map
      VMValue key = map.begin()->first;
      auto w = written(ctx, rest, v, *first);
      if (!w) return fail(w.error());
      return Found{new_map(ctx, map.insert(key, *w)), true};
    }
    default: {
      auto w = written(ctx, rest, v, *first);
      if (!w) return fail(w.error());
      auto r = set_step(ctx, s, *w, t);
      if (!r) return fail(r.error());
      return Found{*r, true};
    }
  }
}

Result<Found, VMError> set_first(Ctx& ctx, Steps steps, Steps rest, VMValue v, VMValue t) {
  if (steps.empty()) {
    auto w = written(ctx, rest, v, t);
    if (!w) return fail(w.error());
    return Found{*w, true};
  }
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  if (steps.size() == 1) return set_first_single(ctx, steps[0], rest, v, t);
  const Optic& head = steps[0];
  Steps tail = steps.subspan(1);
  switch (head.tag) {
    case Tag::Compose: {
      StepList all;
      if (auto r = expand_head(ctx.vm, head, tail, all); !r) return fail(r.error());
      return set_first(ctx, all, rest, v, t);
    }
    case Tag::Each:
    case Tag::Vals:
    case Tag::Slice:
    case Tag::Keys:
      return first_each(ctx, head, t, [&](VMValue x) { return set_first(ctx, tail, rest, v, x); });
    case Tag::Deep:
      return first_deep(ctx, t, [&](VMValue node) { return set_first(ctx, tail, rest, v, node); });
    case Tag::Filtered:
    case Tag::When:
    case Tag::FalsyKey:
    case Tag::Compare: {
      auto h = test_holds(ctx, head, t);
      if (!h) return fail(h.error());
      if (!*h) return Found{t, false};
      return set_first(ctx, tail, rest, v, t);
    }
    default: break;  // Key, Index, Some, Custom, First
  }
  if (head.tag == Tag::First && !rest.empty()) {
    StepList all;
    if (auto r = expand_head(ctx.vm, head, tail, all); !r) return fail(r.error());
    return set_first(ctx, all, rest, v, t);
  }
  return first_through(ctx, head, t, false, [&](VMValue x) { return set_first(ctx, tail, rest, v, x); });
}

}  // namespace

Result<VMValue, VMError> set_step(Ctx& ctx, const Optic& o, VMValue v, VMValue t) {
  switch (o.tag) {
    case Tag::Key: return set_key(ctx, o, v, t);
    case Tag::Index: {
      const SeqData* s = ctx.vm.seq_of(t);
      if (!s) return type_error("index optic requires a sequence");
      auto p = index_position(o.index, s->data.size());
      if (!p) return t;
      SeqKind kind = s->kind;
      return new_seq(ctx, s->data.set(*p, v), kind);
    }
    case Tag::Slice: {
      const SeqData* s = ctx.vm.seq_of(t);
      if (!s) return type_error("slice optic requires a sequence");
      SeqKind kind = s->kind;
      VVec out = s->data;
      Range r = slice_range(o, out.size());
      for (int64_t p = r.start; p < r.end; ++p) out.set_inplace(static_cast<size_t>(p), v);
      return new_seq(ctx, std::move(out), kind);
    }
    case Tag::Each: {
      if (!ctx.vm.seq_of(t)) return type_error("each optic requires a sequence");
      return set_deep(ctx, v, t);  // every element, one level
    }
    case Tag::Vals:
      if (!ctx.vm.object_as<MapObj>(t)) return type_error("vals optic requires a map");
      return set_deep(ctx, v, t);  // every value, one level
    case Tag::Keys: return type_error("set not supported for keys optic");
    case Tag::Deep: return set_deep(ctx, v, t);
    case Tag::Some: return t.is_nil() ? t : v;
    case Tag::Compose:
    case Tag::First: return set_nested(ctx, o, v, t);
    case Tag::Custom: {
      VMValue args[] = {t, v};
      return ctx.call(o.b, args);
    }
    default: {  // the focus tests
      auto h = test_holds(ctx, o, t);
      if (!h) return fail(h.error());
      return *h ? v : t;
    }
  }
}

}  // namespace qv::optics

// sett's single-step set: one optic's foci in a target replaced by a value.
// Paths and First steps are written in sett's frame (optics_over_step.cpp),
// which uses this for the steps it writes back.
#include "natives/optics_set.hpp"

#include "natives/args.hpp"
#include "vm/vm.hpp"

namespace qv::optics {

namespace {

// Deep as a single step writes one level: the elements of a sequence, the
// values of a map, or the target itself.
VMValue set_deep(Ctx& ctx, VMValue v, VMValue t) {
  if (const SeqData* s = ctx.vm.seq_of(t)) {
    SeqKind kind = s->kind();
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

}  // namespace

Result<VMValue, VMError> set_step(Ctx& ctx, const Optic& o, VMValue v, VMValue t) {
  switch (o.tag) {
    case Tag::Key: return set_key(ctx, o, v, t);
    case Tag::Index: {
      const SeqData* s = ctx.vm.seq_of(t);
      if (!s) return type_error("index optic requires a sequence");
      auto p = index_position(o.index, s->data.size());
      if (!p) return t;
      SeqKind kind = s->kind();
      return new_seq(ctx, s->data.set(*p, v), kind);
    }
    case Tag::Slice: {
      const SeqData* s = ctx.vm.seq_of(t);
      if (!s) return type_error("slice optic requires a sequence");
      SeqKind kind = s->kind();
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
    case Tag::First: return type_error("a path is set in sett's frame");  // never asked here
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

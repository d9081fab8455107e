/*
 * Updates nested persistent data without recursing over it: explicit frame stacks stand in for the
 * C++ stack, and changed containers are built anew while the old ones stay as they were.
 * Containers are split into kind, children and, for maps, keys, so that one loop serves sequences,
 * maps and variants. One walk rewrites nodes on the way down and reassembles them on the way up;
 * the other looks for the first focus and copies just the path to it. New values are pinned
 * through Ctx, and the rewriting walk trims those pins as each node is finished.
 */
#include "natives/optics_walk.hpp"

#include <string>
#include <utility>
#include <vector>

#include "natives/args.hpp"
#include "natives/optics_set.hpp"
#include "natives/optics_view.hpp"
#include "vm/vm.hpp"

namespace qv::optics {

namespace {

// The children of a container in the walks' order.
struct Children {
  HeapKind kind = HeapKind::Seq;
  SeqKind seq_kind = SeqKind::List;
  uint32_t tag = 0;  // a variant instance's tag
  VVec kids;
  VVec keys;  // a map: the key of each child
};

// An empty container still gives Children, with no kids, so the rewriting walk opens a frame for
// it and rebuilds it empty. Nothing at all comes back for a leaf, which tells the walks not to
// descend.
std::optional<Children> children_of(const VM& vm, VMValue n) {
  if (const SeqData* s = vm.seq_of(n)) return Children{HeapKind::Seq, s->kind, 0, s->data, {}};
  if (const MapObj* m = vm.object_as<MapObj>(n)) {
    Children c;
    c.kind = HeapKind::Map;
    // Keys and values are pushed in the same pass, so keys[i] belongs to kids[i]; rebuild and
    // with_child rely on that pairing.
    for (const auto& [k, v] : m->map) {
      c.keys.push_back_inplace(k);
      c.kids.push_back_inplace(v);
    }
    return c;
  }
  if (const VariantInstance* inst = vm.object_as<VariantInstance>(n))
    return Children{HeapKind::Variant, SeqKind::List, inst->tag, VVec::from_range(inst->fields.begin(), inst->fields.end()), {}};
  return std::nullopt;
}

// A container of the node's kind holding the given children (pinned). The
// children are pinned or belong to the node, which is.
VMValue rebuild(Ctx& ctx, const Children& c, VVec kids) {
  switch (c.kind) {
    case HeapKind::Seq: return new_seq(ctx, std::move(kids), c.seq_kind);
    case HeapKind::Map: {
      VMap m = ctx.vm.heap.empty_map();
      // Expects one new child per old one, in the old order, since index i picks the key.
      for (size_t i = 0; i < kids.size(); ++i) m.insert_inplace(c.keys[i], kids[i]);
      return new_map(ctx, std::move(m));
    }
    default: {
      VariantInstance inst{c.tag, std::vector<VMValue>(kids.begin(), kids.end())};
      return ctx.pin(VMValue::heap(ctx.vm.heap.intern_variant(std::move(inst))));  // never collects
    }
  }
}

// A copy of the node with child i set to v (pinned).
VMValue with_child(Ctx& ctx, VMValue node, const Children& c, size_t i, VMValue v) {
  switch (c.kind) {
    case HeapKind::Seq: return new_seq(ctx, c.kids.set(i, v), c.seq_kind);
    case HeapKind::Map: {
      VMap m = ctx.vm.object_as<MapObj>(node)->map;
      return new_map(ctx, m.insert(c.keys[i], v));
    }
    default: return variant_with_field(ctx, node, static_cast<uint8_t>(i), v);
  }
}

}  // namespace

Result<VMValue, VMError> rewrite_deep(Ctx& ctx, VMValue root, bool drop_type_errors, NodeRewrite rewrite) {
  auto rewrite_node = [&](VMValue n) -> Result<VMValue, VMError> {
    auto r = rewrite(n);
    // The node is kept, yet its children are still walked, as the caller goes on to open it.
    if (!r && drop_type_errors && is_type_error(r.error())) return n;
    return r;
  };
  // A rewritten node whose children are being walked. Everything pinned
  // since `mark` (the node itself, its walked children) is released once the
  // node is rebuilt.
  struct Frame {
    Children node;
    VVec out;
    size_t next = 0;
    Ctx::Mark mark;
  };
  std::vector<Frame> frames;
  // Opens a frame when n has children.
  auto open = [&](VMValue n, Ctx::Mark mark) -> Result<bool, VMError> {
    auto c = children_of(ctx.vm, n);
    if (!c) return false;
    if (frames.size() >= kMaxWalkDepth) return fail(VMError::value_error(std::string(kWalkText)));
    frames.push_back(Frame{std::move(*c), {}, 0, mark});
    return true;
  };

  // Taken before the root is rewritten, so that the final release also covers what the rewrite
  // pinned.
  Ctx::Mark root_mark = ctx.mark();
  auto top = rewrite_node(root);
  if (!top) return top;
  auto opened = open(*top, root_mark);
  if (!opened) return fail(opened.error());
  if (!*opened) return *top;
  for (;;) {
    Frame& f = frames.back();
    if (f.next < f.node.kids.size()) {
      VMValue child = f.node.kids[f.next++];
      Ctx::Mark mark = ctx.mark();
      auto v = rewrite_node(child);
      if (!v) return v;
      auto o = open(*v, mark);
      if (!o) return fail(o.error());
      // A leaf goes straight to its parent's output. The parent is fetched again because open may
      // grow the vector and leave f dangling when it pushes a frame.
      if (!*o) frames.back().out.push_back_inplace(*v);
      continue;
    }
    // Copied out because pop_back destroys f. The node is built while its children are still
    // pinned, then their pins are dropped and the result is pinned, with nothing allocated in
    // between. That one pin falls under the parent's mark and goes when the parent is rebuilt.
    Ctx::Mark mark = f.mark;
    VMValue built = rebuild(ctx, f.node, std::move(f.out));
    frames.pop_back();
    ctx.release(mark);
    ctx.pin(built);
    if (frames.empty()) return built;
    frames.back().out.push_back_inplace(built);
  }
}

Result<Found, VMError> first_deep(Ctx& ctx, VMValue root, NodeFirst at) {
  auto r = at(root);
  if (!r || r->found) return r;
  struct Frame {
    VMValue node;
    Children c;
    size_t next = 0;
  };
  std::vector<Frame> frames;
  if (auto c = children_of(ctx.vm, root)) frames.push_back(Frame{root, std::move(*c)});
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next == f.c.kids.size()) {
      frames.pop_back();
      continue;
    }
    VMValue child = f.c.kids[f.next++];
    auto hit = at(child);
    if (!hit) return hit;
    if (hit->found) {
      // Rebuild the containers on the way down to the match, innermost first.
      VMValue v = hit->value;
      // next has already moved past the child taken, hence next - 1. With a match at 2 in [[1 2]
      // 3], the inner frame has next 2 and replaces index 1, then the outer frame has next 1 and
      // replaces index 0 with the new inner vector.
      for (auto it = frames.rbegin(); it != frames.rend(); ++it) v = with_child(ctx, it->node, it->c, it->next - 1, v);
      return Found{v, true};
    }
    if (auto c = children_of(ctx.vm, child)) frames.push_back(Frame{child, std::move(*c)});
  }
  return Found{root, false};
}

Result<Found, VMError> first_each(Ctx& ctx, const Optic& head, VMValue t, NodeFirst at) {
  if (head.tag == Tag::Vals || head.tag == Tag::Keys) {
    const MapObj* m = ctx.vm.object_as<MapObj>(t);
    if (!m) return Found{t, false};
    // The loop runs over its own copy rather than through m, a pointer into the heap, while `at`
    // runs.
    VMap src = m->map;
    for (const auto& [k, x] : src) {
      auto r = at(head.tag == Tag::Vals ? x : k);
      if (!r) return r;
      if (!r->found) continue;
      // Raised once a key holds a focus; a map where no key matches comes back unchanged without
      // an error.
      if (head.tag == Tag::Keys) return type_error("set not supported for keys optic");
      return Found{new_map(ctx, src.insert(k, r->value)), true};
    }
    return Found{t, false};
  }
  const SeqData* s = ctx.vm.seq_of(t);
  if (!s) return Found{t, false};
  SeqKind kind = s->kind;
  VVec src = s->data;
  // Any head other than Each is read as a slice here. For Each on three elements the range is 0 to
  // 3, end excluded.
  Range range = head.tag == Tag::Each ? Range{0, static_cast<int64_t>(src.size())} : slice_range(head, src.size());
  for (int64_t p = range.start; p < range.end; ++p) {
    auto i = static_cast<size_t>(p);
    auto r = at(src[i]);
    if (!r) return r;
    if (r->found) return Found{new_seq(ctx, src.set(i, r->value), kind), true};
  }
  return Found{t, false};
}

// Reads the focus with view, updates it with `at` and writes it back with set_step. When no focus
// is found t is returned as it was, and set_step is not run.
Result<Found, VMError> first_through(Ctx& ctx, const Optic& head, VMValue t, bool nil_is_place, NodeFirst at) {
  auto focus = view(ctx, head, t);
  if (!focus) return fail(focus.error());
  if (focus->is_nil() && !nil_is_place) return Found{t, false};
  auto inner = at(*focus);
  if (!inner) return inner;
  if (!inner->found) return Found{t, false};
  auto r = set_step(ctx, head, inner->value, t);
  if (!r) return fail(r.error());
  return Found{*r, true};
}

}  // namespace qv::optics

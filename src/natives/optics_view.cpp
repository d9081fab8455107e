/*
 * Reads values out of nested data through optics, in three manners. view carries a single value
 * from step to step, view_all carries every focus of one step into the next, and view_first goes
 * back to later candidates when an earlier one leads to nil. They call one another for paths and
 * First optics, and Ctx::Level with too_deep bounds that recursion. Nil stands for no focus in a
 * single result, while a list of foci can hold nil elements. The native at the end runs the list
 * reading and wraps the foci in a vector.
 */
#include "natives/optics_view.hpp"

#include <algorithm>

#include "natives/args.hpp"
#include "natives/coll.hpp"
#include "natives/optics_natives.hpp"
#include "vm/vm.hpp"

namespace qv::optics {

namespace {

// The first element of a live sequence or set (nil when empty); none for
// anything else.
std::optional<VMValue> first_element(const VM& vm, VMValue t) {
  if (const SeqData* s = vm.seq_of(t)) return s->data.empty() ? VMValue::nil() : s->data.front();
  if (const SetObj* s = vm.object_as<SetObj>(t)) return s->set.empty() ? VMValue::nil() : *s->set.begin();
  return std::nullopt;
}

// The first key or value of a live map (nil when empty); none for anything else.
std::optional<VMValue> first_entry(const VM& vm, VMValue t, bool key) {
  const MapObj* m = vm.object_as<MapObj>(t);
  if (!m) return std::nullopt;
  if (m->map.empty()) return VMValue::nil();
  const auto& e = *m->map.begin();
  return key ? e.first : e.second;
}

// Key and index reads replace `cur` by what is under the key or index (nil
// when nothing is) and answer the text of the type error when `cur` cannot
// be read that way, else nullptr. Values are copied from where they are
// stored, never rebuilt: the reads along a path are the hot loop of view.
const VMValue kNil;

const char* read_key(Ctx& ctx, const VMValue& key, VMValue& cur) {
  if (cur.is_nil()) return nullptr;
  if (const MapObj* m = ctx.vm.object_as<MapObj>(cur)) {
    if (!key.is_heap()) {  // no canonical twin to make: look up in place
      const VMValue* v = m->map.find(key);
      cur = v ? *v : kNil;
      return nullptr;
    }
    VMap map = m->map;  // the lookup may allocate the key's canonical twin
    cur = ctx.vm.map_get(map, key).value_or(kNil);
    return nullptr;
  }
  if (const VariantInstance* inst = ctx.vm.object_as<VariantInstance>(cur)) {
    auto f = variant_field(ctx.vm, *inst, key);
    cur = f ? f->value : kNil;
    return nullptr;
  }
  return "key optic requires a map or variant";
}

const char* read_index(const VM& vm, int64_t i, VMValue& cur) {
  if (cur.is_nil()) return nullptr;
  const SeqData* s = vm.seq_of(cur);
  if (!s) return "index optic requires a sequence";
  auto p = index_position(i, s->data.size());
  cur = p ? s->data[*p] : kNil;
  return nullptr;
}

// Joins the two halves of a read: the error text decides first, because on an error v still holds
// the target that could not be read.
Result<VMValue, VMError> read_result(const char* error, const VMValue& v) {
  if (error) return type_error(error);
  return v;
}

// Picks the element at the start of the range straight from the sequence, so no slice is built; an
// empty range gives nil.
Result<VMValue, VMError> view_slice_first(Ctx& ctx, const Optic& o, VMValue t) {
  if (t.is_nil()) return t;
  const SeqData* s = ctx.vm.seq_of(t);
  if (!s) return type_error("slice requires a sequence");
  Range r = slice_range(o, s->data.size());
  return r.empty() ? VMValue::nil() : s->data[static_cast<size_t>(r.start)];
}

// Follows one value without turning back: the path [:a 1] on {:a [10 20]} makes cur [10 20], then
// 20. A nil on the way does not end the loop. Key and index steps pass it on, but later steps
// still see it, so a vals step after a missing key fails with its type error.
Result<VMValue, VMError> view_path(Ctx& ctx, const Optic& path, VMValue t) {
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  VMValue cur = t;
  Optic step;
  if (const SeqData* vec = path_vector(ctx.vm, path)) {
    // A path written as a vector: keys and indices read without decoding.
    VVec steps = vec->data;
    // The loop walks the local copy of the steps because view below can call a custom optic's
    // function while the path is still being read.
    for (const VMValue& s : steps) {
      const char* error = nullptr;
      if (s.is_keyword() || s.is_symbol()) {
        error = read_key(ctx, s, cur);
      } else if (s.is_int()) {
        error = read_index(ctx.vm, s.i(), cur);
      } else {
        if (auto d = decode(ctx.vm, s, step); !d) return fail(d.error());
        auto v = view(ctx, step, cur);
        if (!v) return v;
        cur = *v;
      }
      if (error) return type_error(error);
    }
    return cur;
  }
  for (size_t i = 0, n = path_size(ctx.vm, path); i < n; ++i) {
    if (auto d = path_step(ctx.vm, path, i, step); !d) return fail(d.error());
    auto v = view(ctx, step, cur);
    if (!v) return v;
    cur = *v;
  }
  return cur;
}

// A First optic nested in another comes back here through view_first and view, so each nesting
// takes a level of its own.
Result<VMValue, VMError> view_first_of_first(Ctx& ctx, const Optic& o, VMValue t) {
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  Optic inner;
  if (auto r = first_inner(ctx.vm, o, inner); !r) return fail(r.error());
  return view_first(ctx, inner, t);
}

// The foci of a path: each step applied to every value the step before it
// found; a value on which a step fails only drops out.
Result<void, VMError> view_all_path(Ctx& ctx, const Optic& path, VMValue t, std::vector<VMValue>& out) {
  // Works a step at a time, not a value at a time. With an each step and then the key :a on [{:a
  // 1} 5 {:a 3}], cur becomes the three elements, then 1 and 3, as 5 has no keys and drops out.
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  size_t n = path_size(ctx.vm, path);
  std::vector<VMValue> cur{t}, next;
  Optic step;
  for (size_t i = 0; i < n; ++i) {
    // A step that cannot be read from the path ends the whole reading, unlike a step that fails on
    // one value.
    if (auto r = path_step(ctx.vm, path, i, step); !r) return r;
    next.clear();
    for (VMValue v : cur) {
      size_t before = next.size();
      if (auto r = view_all(ctx, step, v, next); !r) {
        // These outcomes concern the reading as a whole and not the value v. Dropping v for them
        // would pass off a shortened list as the full one.
        if (ctx.declined() || ctx.vm.host.halting() || is_limit_error(r.error()) ||
            is_out_of_reach_error(r.error()))
          return r;
        // Cuts next back to its length before v, so nothing the failed step may have appended
        // stays among the foci.
        next.resize(before);
      }
    }
    std::swap(cur, next);
  }
  // out is touched only once every step has run, so a path that fails adds nothing to it. With no
  // steps, t itself is the one focus.
  out.insert(out.end(), cur.begin(), cur.end());
  return {};
}

// The pre-order search of a Deep step followed by `rest`: the first node at
// which the rest finds a value. A type error at a node is no match there.
Result<VMValue, VMError> search_deep(Ctx& ctx, std::span<const Optic> rest, VMValue root) {
  // Turning a type error into nil keeps the search going; any other error is returned and ends it.
  auto at = [&](VMValue node) -> Result<VMValue, VMError> {
    auto r = view_first_path(ctx, rest, node);
    if (!r && is_type_error(r.error())) return VMValue::nil();
    return r;
  };
  // One level of the walk, holding its own copy of a node's children and the position of the next
  // one to try. Keeping these in a vector means deeply nested data does not deepen the C++ call
  // stack.
  struct Frame {
    VVec kids;
    size_t next = 0;
  };
  // None marks a leaf, for which no frame is pushed; an empty collection gets a frame that is
  // popped on the next turn.
  auto children = [&](VMValue n) -> std::optional<VVec> {
    if (const SeqData* s = ctx.vm.seq_of(n)) return s->data;
    if (const MapObj* m = ctx.vm.object_as<MapObj>(n)) {
      VVec vals;
      for (const auto& e : m->map) vals.push_back_inplace(e.second);
      return vals;
    }
    if (const VariantInstance* v = ctx.vm.object_as<VariantInstance>(n))
      return VVec::from_range(v->fields.begin(), v->fields.end());
    return std::nullopt;
  };
  auto r = at(root);
  if (!r || !r->is_nil()) return r;
  std::vector<Frame> frames;
  if (auto kids = children(root)) frames.push_back(Frame{std::move(*kids)});
  while (!frames.empty()) {
    // f refers into frames and may dangle after the push_back below, so f.next is advanced before
    // that and f is not used afterwards.
    Frame& f = frames.back();
    if (f.next == f.kids.size()) {
      frames.pop_back();
      continue;
    }
    VMValue child = f.kids[f.next++];
    auto found = at(child);
    // Testing a child before pushing its own children gives the pre-order. With :a as the rest,
    // [[1 {:a 7}] {:a 9}] yields 7, since the first element is searched to the bottom before the
    // second is tried.
    if (!found || !found->is_nil()) return found;
    if (auto kids = children(child)) frames.push_back(Frame{std::move(*kids)});
  }
  return VMValue::nil();
}

}  // namespace

Result<VMValue, VMError> view(Ctx& ctx, const Optic& o, VMValue t) {
  if (!ctx.vm.host.pay()) return fail(ctx.vm.host.halt_error());
  const VM& vm = ctx.vm;
  switch (o.tag) {
    case Tag::Key: {
      // t is this call's own copy, so the read can use it as the cursor and leave the answer in
      // it.
      const char* error = read_key(ctx, o.a, t);
      return read_result(error, t);
    }
    case Tag::Index: {
      const char* error = read_index(vm, o.index, t);
      return read_result(error, t);
    }
    case Tag::Slice: return view_slice_first(ctx, o, t);
    case Tag::Each:
      if (t.is_nil()) return t;
      if (auto e = first_element(vm, t)) return *e;
      return type_error("each requires a sequence or set");
    case Tag::Vals:
      if (auto e = first_entry(vm, t, false)) return *e;
      return type_error("vals requires a map");
    case Tag::Keys:
      if (auto e = first_entry(vm, t, true)) return *e;
      return type_error("keys requires a map");
    // The target comes first in a Deep step's pre-order, so it is the first focus. For Some, a nil
    // target already reads as no focus.
    case Tag::Deep:
    case Tag::Some: return t;
    case Tag::Compose: return view_path(ctx, o, t);
    case Tag::First: return view_first_of_first(ctx, o, t);
    case Tag::Custom: return ctx.call1(o.a, t);
    default: {  // the focus tests
      auto h = test_holds(ctx, o, t);
      if (!h) return fail(h.error());
      return *h ? t : VMValue::nil();
    }
  }
}

Result<void, VMError> view_all(Ctx& ctx, const Optic& o, VMValue t, std::vector<VMValue>& out) {
  if (!ctx.vm.host.pay()) return fail(ctx.vm.host.halt_error());
  const VM& vm = ctx.vm;
  switch (o.tag) {
    case Tag::Key:
    case Tag::Index:
    case Tag::Custom: {
      // These kinds have at most one focus, so view finds it and a nil answer adds nothing.
      auto r = view(ctx, o, t);
      if (!r) return fail(r.error());
      if (!r->is_nil()) out.push_back(*r);
      return {};
    }
    case Tag::Slice: {
      if (t.is_nil()) return {};
      const SeqData* s = vm.seq_of(t);
      if (!s) return type_error("slice requires a sequence");
      Range r = slice_range(o, s->data.size());
      for (int64_t p = r.start; p < r.end; ++p) out.push_back(s->data[static_cast<size_t>(p)]);
      return {};
    }
    case Tag::Each:
      if (t.is_nil()) return {};
      if (const SeqData* s = vm.seq_of(t)) {
        // Elements are appended as they are, nil included: [1 nil 2] gives three foci here,
        // whereas a key read that finds nil gives none.
        out.insert(out.end(), s->data.begin(), s->data.end());
        return {};
      }
      if (const SetObj* s = vm.object_as<SetObj>(t)) {
        out.insert(out.end(), s->set.begin(), s->set.end());
        return {};
      }
      return type_error("each requires a sequence or set");
    case Tag::Vals:
    case Tag::Keys: {
      const MapObj* m = vm.object_as<MapObj>(t);
      if (!m) return type_error(o.tag == Tag::Vals ? "vals requires a map" : "keys requires a map");
      for (const auto& e : m->map) out.push_back(o.tag == Tag::Vals ? e.second : e.first);
      return {};
    }
    case Tag::Deep:
      // collect_deep leaves out the node it starts from, so t is added first to keep the
      // pre-order.
      out.push_back(t);
      collect_deep(vm, t, out);
      return {};
    case Tag::Some:
      if (!t.is_nil()) out.push_back(t);
      return {};
    case Tag::Compose: return view_all_path(ctx, o, t, out);
    case Tag::First: {
      auto r = view_first_of_first(ctx, o, t);
      if (!r) return fail(r.error());
      if (!r->is_nil()) out.push_back(*r);
      return {};
    }
    default: {  // the focus tests
      auto h = test_holds(ctx, o, t);
      if (!h) return fail(h.error());
      if (*h) out.push_back(t);
      return {};
    }
  }
}

Result<VMValue, VMError> view_first(Ctx& ctx, const Optic& o, VMValue t) {
  if (o.tag != Tag::Compose) return view(ctx, o, t);  // every other kind finds what view finds
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  // The steps are gathered once up front because the search may apply the same remaining steps to
  // many values.
  StepList steps;
  if (auto r = path_steps(ctx.vm, o, steps); !r) return fail(r.error());
  return view_first_path(ctx, steps, t);
}

Result<VMValue, VMError> view_first_path(Ctx& ctx, std::span<const Optic> steps, VMValue t) {
  if (steps.empty()) return t;
  // The last step has nothing after it that could reject a value, so its own first focus is the
  // answer.
  if (steps.size() == 1) return view_first(ctx, steps[0], t);
  Ctx::Level level(ctx);
  if (auto e = ctx.too_deep()) return fail(*e);
  const Optic& head = steps[0];
  std::span<const Optic> rest = steps.subspan(1);
  if (head.tag == Tag::Each) {
    const SeqData* s = ctx.vm.seq_of(t);
    if (!s) return VMValue::nil();
    // The rest of the path can call user functions between elements, so the loop holds its own
    // copy of the sequence.
    VVec items = s->data;
    for (const VMValue& e : items) {
      auto r = view_first_path(ctx, rest, e);
      // An error ends the search as a match does; only nil moves on. For an each step and then :a
      // on [{} {:a 2}], the empty map gives nil and the answer is 2, where view would stay with
      // the first element and answer nil.
      if (!r || !r->is_nil()) return r;
    }
    return VMValue::nil();
  }
  if (head.tag == Tag::Deep) return search_deep(ctx, rest, t);
  auto v = view(ctx, head, t);
  // A nil here ends this branch at once, so the remaining steps are not applied to nil as they are
  // in view_path.
  if (!v || v->is_nil()) return v;
  return view_first_path(ctx, rest, *v);
}

void collect_deep(const VM& vm, VMValue v, std::vector<VMValue>& out) {
  std::vector<VMValue> todo;
  auto push_children = [&](VMValue n) {
    size_t at = todo.size();
    if (const SeqData* s = vm.seq_of(n)) {
      todo.insert(todo.end(), s->data.begin(), s->data.end());
    } else if (const SetObj* s = vm.object_as<SetObj>(n)) {
      todo.insert(todo.end(), s->set.begin(), s->set.end());
    } else if (const MapObj* m = vm.object_as<MapObj>(n)) {
      for (const auto& e : m->map) todo.push_back(e.second);
    } else if (const VariantInstance* inst = vm.object_as<VariantInstance>(n)) {
      todo.insert(todo.end(), inst->fields.begin(), inst->fields.end());
    }
    std::reverse(todo.begin() + static_cast<ptrdiff_t>(at), todo.end());
  };
  push_children(v);
  while (!todo.empty() && pay(vm.heap.budget())) {
    VMValue n = todo.back();
    todo.pop_back();
    out.push_back(n);
    push_children(n);
  }
}

}  // namespace qv::optics

namespace qv {

// view-all's quick path (the stepping native is in optics_view_all_step.cpp):
// a new vector of the foci, or none when a step would call user code.
Result<std::optional<VMValue>, VMError> native_view_all_quick(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  optics::Ctx ctx(vm, args);
  ctx.make_quick();
  optics::Optic o;
  if (auto r = optics::coerce(ctx, args[0], o); !r) return fail(r.error());
  std::vector<VMValue> foci;
  auto r = optics::view_all(ctx, o, args[1], foci);
  // Tested before r, because a declined reading may also have left an error in r that must not
  // reach the program.
  if (ctx.declined()) return std::optional<VMValue>();
  if (!r) return fail(r.error());
  auto items = paid_vector(vm, foci.begin(), foci.end());
  if (!items) return fail(std::move(items.error()));
  return std::optional<VMValue>(VMValue::heap(vm.alloc(SeqData{std::move(*items), SeqKind::Vector})));
}

}  // namespace qv

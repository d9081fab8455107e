#include "heap/heap.hpp"

#include <algorithm>
#include <utility>

namespace qv {
namespace {

void push_ref(const VMValue& v, std::vector<HeapKey>& out) {
  if (v.is_heap()) out.push_back(v.key());
}
void push_opt(const std::optional<HeapKey>& k, std::vector<HeapKey>& out) {
  if (k) out.push_back(*k);
}

void trace_optic(const OpticKind& o, std::vector<HeapKey>& out) {
  if (auto* k = std::get_if<optic::Key>(&o)) out.push_back(k->key);
  else if (auto* f = std::get_if<optic::Filtered>(&o)) out.push_back(f->pred);
  else if (auto* w = std::get_if<optic::When>(&o)) out.push_back(w->pred);
  else if (auto* fi = std::get_if<optic::First>(&o)) out.push_back(fi->inner);
  else if (auto* fk = std::get_if<optic::FalsyKey>(&o)) out.push_back(fk->key);
  else if (auto* c = std::get_if<optic::Compose>(&o)) out.insert(out.end(), c->optics.begin(), c->optics.end());
  else if (auto* cu = std::get_if<optic::Custom>(&o)) {
    out.push_back(cu->get);
    out.push_back(cu->set);
  } else if (auto* cmp = std::get_if<optic::Compare>(&o)) {
    out.push_back(cmp->key);
    push_ref(cmp->value, out);
  }
}

void trace_frame(const CallFrame& f, std::vector<HeapKey>& out) {
  if (f.has_closure()) out.push_back(f.closure);
  if (f.has_guard()) out.push_back(f.handler_guard.continuation_key);
}

void trace_continuation(const Continuation& k, std::vector<HeapKey>& out) {
  for (const VMValue& v : k.stack_segment) push_ref(v, out);
  for (const CallFrame& f : k.frames) trace_frame(f, out);
  for (const Handler& h : k.handlers) {
    push_opt(h.handler_closure, out);
    push_opt(h.dispatch_table, out);
  }
}

struct Tracer {
  std::vector<HeapKey>& out;
  void operator()(const StringObj&) const {}
  void operator()(const SeqData& s) const {
    for (const VMValue& v : s.data) push_ref(v, out);
  }
  void operator()(const SetObj& s) const {
    for (const VMValue& v : s.set) push_ref(v, out);
  }
  void operator()(const MapObj& m) const {
    for (const auto& [k, v] : m.map) {
      push_ref(k, out);
      push_ref(v, out);
    }
  }
  void operator()(const Closure& c) const {
    for (const VMValue& v : c.upvalues) push_ref(v, out);
  }
  void operator()(const ClosureTemplate&) const {}
  void operator()(const Box<Continuation>& k) const {
    if (k) trace_continuation(*k, out);
  }
  void operator()(const AtomCell& a) const { push_ref(a.value, out); }
  void operator()(const OpticKind& o) const { trace_optic(o, out); }
  void operator()(const KeyBox& b) const { push_ref(b.value, out); }
  void operator()(const RegexObj&) const {}
  void operator()(const Effect&) const {}
  void operator()(const VariantInstance& v) const {
    for (const VMValue& f : v.fields) push_ref(f, out);
  }
};

}  // namespace

void Heap::trace_object(const HeapObject& obj, std::vector<HeapKey>& worklist) {
  std::visit(Tracer{worklist}, obj);
}

HeapKey Heap::alloc(HeapObject obj, std::vector<HeapKey> roots) {
  if (needs_gc()) {
    // The incoming object is no root yet; what it refers to must survive.
    trace_object(obj, roots);
    collect(std::move(roots));
  }
  return alloc_no_gc(std::move(obj));
}

HeapKey Heap::alloc_no_gc(HeapObject obj) { return store(GcCell{false, std::move(obj), std::nullopt}); }

void Heap::collect(std::vector<HeapKey> roots) {
  try {
    mark(std::move(roots));
  } catch (...) {
    // Marks left behind would hide objects from the next collection's walk.
    for (uint32_t i = 1; i < objects_.slot_count(); ++i)
      if (GcCell* c = objects_.at(i)) c->marked = false;
    throw;
  }
  sweep();
}

void Heap::maybe_collect(std::vector<HeapKey> roots) {
  if (needs_gc()) collect(std::move(roots));
}

namespace {

// The elements a live object's trace walks: what marking it costs.
size_t trace_weight(const HeapObject& obj) {
  if (const auto* s = std::get_if<SeqData>(&obj)) return s->data.size();
  if (const auto* m = std::get_if<MapObj>(&obj)) return m->map.size();
  if (const auto* s = std::get_if<SetObj>(&obj)) return s->set.size();
  return 1;
}

}  // namespace

void Heap::mark(std::vector<HeapKey> roots) {
  std::vector<HeapKey> work = std::move(roots);
  mark_weight_ = 0;
#if QUORVEL_GC_STRESS
  roots_marked_ = work.size();
#endif
  while (!work.empty()) {
    HeapKey k = work.back();
    work.pop_back();
    GcCell* c = objects_.get(k);
    if (!c || c->marked) continue;
    c->marked = true;
    mark_weight_ += trace_weight(c->obj);
    trace_object(c->obj, work);
  }
}

void Heap::sweep() {
  for (uint32_t i = 1; i < objects_.slot_count(); ++i) {
    GcCell* c = objects_.at(i);
    if (!c) continue;
    if (c->marked) {
      c->marked = false;
      continue;
    }
    if (c->content_hash) forget_interned(*c, objects_.key_at(i));
    objects_.free_slot(i);
  }
  std::erase_if(plain_hashes_, [&](const auto& e) { return !objects_.get(HeapKey{e.first, e.second.version}); });
  // Twice the survivors, and never so few that marking a few large live
  // collections again and again costs more than the allocations between
  // collections: each collection's walk is paid for by new objects.
  gc_threshold_ = std::max({kMinThreshold, 2 * objects_.size(), mark_weight_ / kMarkWeightPerObject});
  ++collections_;
#if QUORVEL_GC_STRESS
  allocs_since_gc_ = 0;
  stress_every_ = 1 + (roots_marked_ + mark_weight_ + objects_.slot_count()) / kStressWork;
#endif
}

std::vector<DanglingRef> Heap::check(const std::vector<HeapKey>& roots) const {
  std::vector<DanglingRef> dangling;
  std::vector<bool> seen(objects_.slot_count(), false);
  std::vector<DanglingRef> work;
  for (HeapKey r : roots) work.push_back({HeapKey{}, r});
  std::vector<HeapKey> children;
  while (!work.empty()) {
    DanglingRef ref = work.back();
    work.pop_back();
    const HeapObject* o = get(ref.to);
    if (!o) {
      dangling.push_back(ref);
      continue;
    }
    if (seen[ref.to.index]) continue;
    seen[ref.to.index] = true;
    children.clear();
    trace_object(*o, children);
    for (HeapKey c : children) work.push_back({ref.to, c});
  }
  return dangling;
}

}  // namespace qv

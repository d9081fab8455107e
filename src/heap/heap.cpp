#include "heap/heap.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "heap/refs.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qv {
namespace {

// Inlined into the marking's loops (the compiler would otherwise call out
// for some kinds).
QV_HEAP_INLINE inline void push_ref(const VMValue& v, std::vector<HeapKey>& out) {
  if (v.is_heap()) out.push_back(v.key());
}

// Reads the keys an object refers to (for_each_ref) into out.
struct Tracer {
  std::vector<HeapKey>& out;
  QV_HEAP_INLINE void value(const VMValue& v) const { push_ref(v, out); }
  QV_HEAP_INLINE void key(HeapKey k) const { out.push_back(k); }
  void elements(const VVec& d) const {
    for (const VMValue& v : d) push_ref(v, out);
  }
  void elements(const VSet& s) const {
    for (const VMValue& v : s) push_ref(v, out);
  }
  void elements(const VMap& m) const {
    for (const auto& [k, v] : m) {
      push_ref(k, out);
      push_ref(v, out);
    }
  }
};

// The tracing of a collection's marking: the persistent collections' nodes
// that an earlier marking visited are skipped (unless revisit), and those
// walked are marked visited; walked counts the elements seen.
struct MarkingTracer : Tracer {
  bool revisit;
  size_t& walked;
  void elements(const VVec& d) const {
    // Nodes holding no reference are not walked again, not even by a full
    // marking: their elements stay what they are until the node changes.
    d.visit_new(
        [this](const VMValue& v) {
          see(v);
          return v.is_heap();
        },
        revisit);
  }
  void elements(const VSet& s) const {
    s.visit_new([this](const VMValue& v) { return see(v); }, revisit);
  }
  void elements(const VMap& m) const {
    m.visit_new([this](const auto& e) { return see(e.first) | see(e.second); }, revisit);
  }
  // Whether v refers to an object.
  QV_HEAP_INLINE bool see(const VMValue& v) const {
    ++walked;
    push_ref(v, out);
    return v.is_heap();
  }
};

void mark_refs(const HeapObject& obj, std::vector<HeapKey>& work, bool revisit, size_t& walked) {
  MarkingTracer t{{work}, revisit, walked};
  for_each_ref(obj, t);
}

void reach_clauses(const ClauseList& clauses, PrototypeTracer& protos, std::vector<HeapKey>& work) {
  if (!clauses) return;
  for (const ClauseInfo& c : *clauses) {
    protos.reach(c.proto_idx, work);
    if (c.guard_proto_idx) protos.reach(*c.guard_proto_idx, work);
  }
}

// Tells the owner of the prototypes that obj names (a full marking).
void reach_prototypes(const HeapObject& obj, PrototypeTracer& protos, std::vector<HeapKey>& work) {
  if (const auto* c = std::get_if<Closure>(&obj)) {
    reach_clauses(c->clauses, protos, work);
  } else if (const auto* t = std::get_if<ClosureTemplate>(&obj)) {
    reach_clauses(t->clauses, protos, work);
  } else if (const auto* box = std::get_if<Box<Continuation>>(&obj); box && *box) {
    for (const CallFrame& f : (*box)->frames)
      if (!f.is_native()) protos.reach(f.proto_idx, work);
    for (const Handler& h : (*box)->handlers)
      if (h.handler_closure) protos.reach(h.handler_proto, work);
  }
}

}  // namespace

void Heap::trace_object(const HeapObject& obj, std::vector<HeapKey>& worklist) {
  Tracer t{worklist};
  for_each_ref(obj, t);
}

HeapKey Heap::alloc(HeapObject obj, std::vector<HeapKey> roots) {
  if (needs_gc()) collect_with(std::move(roots), &obj, full_due());
  return alloc_no_gc(std::move(obj));
}

void Heap::drop(HeapKey k) {
  const GcCell* c = objects_.get(k);
  if (!c) return;
  if (c->has_content_hash()) forget_interned(*c, k);
  objects_.free_slot(k.index);
}

HeapKey Heap::alloc_no_gc(HeapObject&& obj) { return store(std::move(obj)); }

void Heap::collect(std::vector<HeapKey> roots) {
  if (sweeping_ && !sweep_on(budget_)) return;
  collect_with(std::move(roots), nullptr, true);
}

void Heap::maybe_collect(std::vector<HeapKey> roots) {
  if (needs_gc()) collect_with(std::move(roots), nullptr, full_due());
}

bool Heap::full_due() const {
  if (force_full_) return true;
#if QUORVEL_GC_STRESS
  // Minor collections at almost every allocation, a full one now and then.
  return collections_ % 8 == 0;
#else
  // The old objects (survivors of minor collections) must have doubled
  // since the last full collection, so that in a growing heap full walks
  // come at each doubling and their cost stays linear; and the allocation
  // since then must pay for the walk, at kFullWalkPerAllocation elements an
  // object. Until a full walk runs, objects that died after surviving a
  // minor collection keep their memory (a map rebuilt by assoc keeps the
  // path copies of every version that was current at a minor collection):
  // those count as old objects too, so they bring the full walk closer.
  // The nodes of maps and sets count as objects, made and live: a program
  // building one large map makes few objects but many nodes.
  constexpr size_t kFullWalkPerAllocation = 32;
  const NodeSpace& space = *space_.get();
  size_t since = allocated_ - allocated_at_full_ + (space.born_count() - born_at_full_);
  bool old_doubled = survivors_ >= 2 * std::max(kMinThreshold / 2, live_after_full_);
  bool many_new = since >= 4 * std::max(kMinThreshold, live_after_full_ + nodes_after_full_);
  // Nodes of maps and sets that survived a minor collection and died since
  // (a map's earlier versions, by path copying) wait for a full one too:
  // it comes when they have grown by half of what the last one kept.
  constexpr size_t kMinNodeGrowth = size_t{1} << 20;
  bool nodes_grown =
      space.old_bytes() >= node_bytes_after_full_ + std::max(kMinNodeGrowth, node_bytes_after_full_ / 2);
  return (old_doubled || many_new || nodes_grown) && since >= mark_weight_ / kFullWalkPerAllocation;
#endif
}

// A collection pays the budget for what it walks (a step an object marked,
// a step a slot swept): a halt is seen within a look at the clock however
// large the heap. A collection that finds the budget stopped does not start,
// and one that it stops ends where it is (see the header).
void Heap::collect_with(std::vector<HeapKey> roots, const HeapObject* incoming, bool full) {
  if (stopped(budget_)) return;
  // A stopped sweep is finished first; it sets the threshold anew, which
  // may put the collection off.
  if (sweeping_ && (!sweep_on(budget_) || !needs_gc())) return;
#if QUORVEL_GC_STRESS
  // Every eighth minor collection: a check at each would cost a walk of the
  // whole heap per allocation.
  if (!force_full_ && collections_ % 8 == 7) expect_barrier_kept();
  if (!force_full_) expect_no_stale_writes();
#endif
  try {
    if (full) clear_marks();
    PrototypeTracer* protos = full ? prototypes_ : nullptr;
    if (prototypes_) prototypes_->begin_marking(full, roots);
    // The incoming object is no root yet; what it refers to must survive.
    size_t walked = 0;
    if (incoming) mark_refs(*incoming, roots, full, walked);
    if (incoming && protos) reach_prototypes(*incoming, *protos, roots);
    if (full) mark_weight_ = walked;
    marked_full_ = full;
    if (!mark_from(std::move(roots), full, budget_, protos)) {
      force_full_ = true;
      return;
    }
    if (protos) protos->end_full_marking();
  } catch (...) {
    // A walk cut short leaves marks and visited nodes that do not hold what
    // they claim: nothing is swept, and the next collection starts afresh.
    force_full_ = true;
    throw;
  }
  force_full_ = false;
  begin_sweep();
  sweep_on(budget_);
}

// A new epoch unmarks every object without visiting it; only when the
// counter wraps are the marks reset one by one.
void Heap::clear_marks() {
  for (HeapKey k : remembered_)
    if (GcCell* c = objects_.get(k)) c->remembered = false;
  remembered_.clear();
  mark_weight_ = 0;
  space_.get()->new_epoch();
  if (++epoch_ < kBornMarks) return;
  for (uint32_t i = 1; i < objects_.slot_count(); ++i)
    if (GcCell* c = objects_.at(i)) c->mark = 0;
  epoch_ = 1;
}

void Heap::mark(std::vector<HeapKey> roots) {
  if (sweeping_) sweep_on(nullptr);
  clear_marks();
  mark_from(std::move(roots), true, nullptr);
  marked_full_ = true;
}

void Heap::mark_pinned(std::vector<HeapKey>& work, size_t& walked, bool full) {
  MarkingTracer see{{work}, full, walked};
  uint16_t epoch = space_.get()->epoch();
  for (const NodeSpace::Header* h : space_.get()->pinned()) {
    if (h->pairs())
      VMap::visit_pinned(h, epoch, full, [&](const auto& e) { return see.see(e.first) | see.see(e.second); });
    else
      VSet::visit_pinned(h, epoch, full, [&](const VMValue& v) { return see.see(v); });
  }
}

// Marks what the work list reaches. A minor marking (!full) first walks the
// remembered objects again, then stops at marked objects and at visited
// nodes: what they refer to is marked already.
bool Heap::mark_from(std::vector<HeapKey> work, bool full, StepBudget* budget, PrototypeTracer* protos) {
  // Pays for the objects and elements walked, every kPayEvery of them.
  constexpr size_t kPayEvery = 4096;
  size_t walked = 0, paid = 0;
#if QUORVEL_GC_STRESS
  roots_marked_ = work.size();
#endif
  mark_pinned(work, walked, full);
  for (HeapKey k : remembered_) {
    GcCell* c = objects_.get(k);
    if (!c || !c->remembered) continue;
    c->remembered = false;
    mark_refs(c->obj, work, false, walked);
  }
  remembered_.clear();
  while (!work.empty()) {
    HeapKey k = work.back();
    work.pop_back();
    GcCell* c = objects_.get(k);
    if (!c || c->mark == epoch_) continue;
    c->mark = epoch_;
    ++walked;
    mark_refs(c->obj, work, full, walked);
    if (protos) reach_prototypes(c->obj, *protos, work);
    if (walked - paid >= kPayEvery) {
      auto n = static_cast<uint32_t>(std::min<size_t>(walked - paid, UINT32_MAX / 2));
      paid = walked;
      if (!pay(budget, n)) return false;
    }
  }
  if (full) mark_weight_ += walked;
#if QUORVEL_GC_STRESS
  last_walked_ = walked;
#endif
  return true;
}

void Heap::sweep() {
  if (sweeping_) sweep_on(nullptr);
  begin_sweep();
  sweep_on(nullptr);
}

void Heap::begin_sweep() {
  // The nodes the marking did not reach go first: the tries of the dead
  // objects left to the object sweep are never read again (a trie held by
  // an object does not pin its root, so freeing the object touches no node).
  space_.get()->sweep(marked_full_);
  born_mark_ = born_mark_ == kBornMarks ? kBornMarks + 1 : kBornMarks;
  sweeping_ = true;
  swept_ = 0;
  sweep_next_ = 1;
  sweep_end_ = objects_.slot_count();
}

// The sweep passes over the pages that hold no object: after a large
// structure is freed, it visits what the objects left occupy.
bool Heap::sweep_on(StepBudget* budget) {
  constexpr uint32_t kChunk = 4096;  // slots visited between payments
  const auto dead = [&](HeapKey k, const GcCell& c) {
    if (c.mark == epoch_ || c.mark == born_mark_) return false;
    if (c.has_content_hash()) forget_interned(c, k);
    return true;
  };
  uint32_t visited = 0;
  while (sweep_next_ < sweep_end_) {
    const uint32_t from = sweep_next_;
    const uint32_t stop = std::min(objects_.page_end(from), sweep_end_);
    uint32_t seen = 1;  // an empty page is passed over
    if (!objects_.page_empty(from)) {
      swept_ += objects_.free_if(from, stop, dead);
      seen = stop - from;
    }
    visited += seen;
    slots_swept_ += seen;
    sweep_next_ = stop;
    if (visited >= kChunk && stop < sweep_end_) {
      if (!pay(budget, visited)) return false;
      visited = 0;
    }
  }
  end_sweep();
  return true;
}

void Heap::end_sweep() {
  sweeping_ = false;
  std::erase_if(plain_hashes_, [&](const auto& e) { return !objects_.get(HeapKey{e.first, e.second.version}); });
  // Twice the survivors: marking and sweeping them waits for as many new
  // objects as there are old ones. But never less than half of what the
  // next sweep visits: it passes over empty pages, yet visits every slot of
  // a page that holds any object, so when the survivors of a dropped
  // structure keep many pages in use, a collection still costs at most
  // about two slots for each object made since the last one. While the
  // objects fill at least a quarter of the pages they sit in (a small heap
  // always does), twice the survivors is the larger figure.
  const uint64_t walk = objects_.walk_length();
  const auto half_walk = static_cast<size_t>(std::min<uint64_t>(walk / 2, SIZE_MAX));
  gc_threshold_ = std::max({kMinThreshold, 2 * objects_.size(), half_walk});
  // Pages that stayed empty for a while give their memory back, and so does
  // the allocator once a sweep freed most of what there was, and far more
  // than was made since the last one (a large structure dropped): what freed
  // objects held sits in its free lists. A program that makes and drops as
  // much again between two collections would only fault it back in.
  objects_.release_idle_pages();
#if defined(__GLIBC__)
  constexpr size_t kTrimAfter = size_t{1} << 16;  // objects freed by one sweep
  const size_t made = allocated_ - allocated_at_sweep_;
  if (swept_ >= kTrimAfter && swept_ >= objects_.size() && swept_ - kTrimAfter >= made) malloc_trim(0);
#endif
  allocated_at_sweep_ = allocated_;
  made_outside_ = 0;
  ++collections_;
  survivors_ = objects_.size();
#if QUORVEL_GC_STRESS
  allocs_since_gc_ = 0;
  stress_every_ = 1 + static_cast<size_t>((roots_marked_ + last_walked_ + walk) / kStressWork);
#endif
  if (!marked_full_) return;
  ++full_collections_;
  allocated_at_full_ = allocated_;
  live_after_full_ = objects_.size();
  node_bytes_after_full_ = space_.get()->old_bytes();
  nodes_after_full_ = space_.get()->old_count();
  born_at_full_ = space_.get()->born_count();
}

void Heap::expect_barrier_kept() const {
  if (size_t bad = check_nodes()) {
    std::fprintf(stderr, "heap: %zu nodes reached are not live nodes of the heap\n", bad);
    std::abort();
  }
  if (size_t bad = check_node_marks()) {
    std::fprintf(stderr, "heap: %zu unmarked nodes a minor marking would not reach\n", bad);
    std::abort();
  }
  if (size_t bad = check_plain_nodes()) {
    std::fprintf(stderr, "heap: %zu references in nodes marked as holding none\n", bad);
    std::abort();
  }
  std::vector<DanglingRef> broken = check_barrier();
  if (broken.empty()) return;
  std::fprintf(stderr, "heap: marked %s refers to unmarked %s without being remembered\n",
               debug_text(broken[0].from).c_str(), debug_text(broken[0].to).c_str());
  std::abort();
}

#if QUORVEL_GC_STRESS
void Heap::expect_no_stale_writes() {
  std::ranges::sort(watched_, {}, [](HeapKey k) { return std::pair(k.index, k.version); });
  std::vector<HeapKey> children;
  HeapKey last{};
  for (HeapKey k : watched_) {
    if (k == last) continue;
    last = k;
    const GcCell* c = objects_.get(k);
    if (!c || c->mark != epoch_ || c->remembered) continue;
    children.clear();
    trace_object(c->obj, children);
    for (HeapKey to : children) {
      const GcCell* t = objects_.get(to);
      if (!t || t->mark == epoch_) continue;
      std::fprintf(stderr,
                   "heap: marked %s refers to unmarked %s: stored through a pointer that for_write gave before the "
                   "last collection\n",
                   debug_text(k).c_str(), debug_text(to).c_str());
      std::abort();
    }
  }
  watched_ = std::move(written_);
  written_.clear();
}
#endif

std::vector<DanglingRef> Heap::check_barrier() const {
  std::vector<DanglingRef> broken;
  std::vector<HeapKey> children;
  iter_objects([&](HeapKey k, const HeapObject& o) {
    const GcCell* c = objects_.get(k);
    if (c->mark != epoch_ || c->remembered) return;
    children.clear();
    trace_object(o, children);
    for (HeapKey to : children) {
      const GcCell* t = objects_.get(to);
      if (t && t->mark != epoch_) broken.push_back({k, to});
    }
  });
  return broken;
}

template <class F>
void Heap::each_reached_node(F&& f) const {
  // The tries of every map and set an object holds, found where its
  // references are.
  struct Tries {
    F& f;
    void value(const VMValue&) const {}
    void key(HeapKey) const {}
    void elements(const VVec&) const {}
    void elements(const VMap& m) const { m.for_each_node(f); }
    void elements(const VSet& s) const { s.for_each_node(f); }
  };
  Tries tries{f};
  iter_objects([&](HeapKey, const HeapObject& o) { for_each_ref(o, tries); });
  for (const NodeSpace::Header* h : space_.get()->listed()) {
    if (h->pins == 0) continue;
    if (h->pairs())
      VMap::nodes_below(h, f);
    else
      VSet::nodes_below(h, f);
  }
}

size_t Heap::check_nodes() const {
  std::unordered_set<const NodeSpace::Header*> live;
  space_.get()->for_each_node([&](const NodeSpace::Header* h) { live.insert(h); });
  size_t bad = 0;
  each_reached_node([&](const NodeSpace::Header* h) { bad += !live.contains(h); });
  return bad;
}

size_t Heap::check_node_marks() const {
  uint16_t epoch = space_.get()->epoch();
  size_t bad = 0;
  each_reached_node([&](const NodeSpace::Header* h) {
    bad += h->pairs() ? VMap::hidden_kids(h, epoch) : VSet::hidden_kids(h, epoch);
  });
  return bad;
}

size_t Heap::check_plain_nodes() const {
  size_t bad = 0;
  each_reached_node([&](const NodeSpace::Header* h) {
    if (h->pairs())
      bad += VMap::false_plain(h, [](const auto& e) { return e.first.is_heap() || e.second.is_heap(); });
    else
      bad += VSet::false_plain(h, [](const VMValue& v) { return v.is_heap(); });
  });
  return bad;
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

// Heap: the objects of one virtual machine (or of one compiled unit's scratch
// heap) in a slot arena under generation-tagged keys. Objects never move and
// are freed only by a non-moving mark-and-sweep collection, which runs when
// the number of live objects reaches a threshold and nothing inhibits it.
// The heap knows no roots of its own: whoever allocates with collection
// allowed hands it the complete list of root keys.
//
// Marks are sticky: an object that survived a collection stays marked, and
// the collections that run when due are mostly minor ones, which stop at
// marked objects and free only unmarked ones. The nodes of persistent
// collections are marked visited by the same walk (visit_new), so a minor
// collection walks only the nodes made since the last one. Every store into
// an existing object goes through for_write, the write barrier: it remembers
// a marked object, and the next minor collection walks it again in full. The
// nodes of maps and sets are traced (base/node_space.hpp): the marking marks
// them in the heap's node space, which sweeps the unmarked ones after the
// objects; the roots of the tries that code outside the heap holds are
// marked as roots, with everything their entries refer to. A
// full collection, which clears every mark first and walks everything, runs
// on a schedule that keeps its work proportional to the allocation since the
// last one.
//
// A collection pays the heap's step budget as it marks and sweeps, so that a
// large heap does not hold up a halt. A marking that the budget stops is
// dropped (nothing is freed; the next collection is a full one). A sweep
// that it stops is left pending: the slots from its cursor on wait, their
// unmarked objects dead but not yet freed (no live object refers to them,
// iter_objects and the intern tables pass them over), and the next
// collection finishes it before it marks. Objects stored meanwhile carry the
// sweep's birth mark, which it passes over.
//
// Strings, sequences, sets, maps and variant instances stored through the
// intern operations are hash-consed: equal content stored that way shares one
// object, found through a 64-bit content hash (SipHash-1-3, zero key) kept in
// the object's cell.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/node_pool.hpp"
#include "base/node_space.hpp"
#include "base/shared_string.hpp"
#include "base/slot_arena.hpp"
#include "base/step_budget.hpp"
#include "heap/heap_object.hpp"
#include "heap/prototype.hpp"
#include "heap/prototype_tracer.hpp"
#include "heap/value.hpp"

#if defined(__OPTIMIZE__)
#define QV_HEAP_INLINE [[gnu::always_inline]]
#else
#define QV_HEAP_INLINE
#endif

namespace qv {

struct GcCell {
  explicit GcCell(HeapObject&& o, std::optional<uint64_t> hash = std::nullopt)
      : has_hash_(hash.has_value()), obj(std::move(o)), word_(hash.value_or(0)) {}

  // The heap's mark epoch when a collection last marked it: equal to the
  // current epoch, the object survived a collection since the last full one
  // began (sticky, see above). A full collection clears every mark at once
  // by starting a new epoch. Until a marking reaches it, a stored object
  // carries the birth mark of the heap's next sweep (see Heap::store).
  uint32_t mark = 0;

 private:
  bool has_hash_;

 public:
  bool remembered = false;  // marked, changed since, in the remembered list
  // The heap may remember this plain container's hash (see plain_hash):
  // when false it surely does not, and the table is not searched.
  mutable bool plain_hash_known = false;
  HeapObject obj;

  // The content hash, which only hash-consed objects carry.
  bool has_content_hash() const { return has_hash_; }
  uint64_t content_hash() const { return word_; }  // precondition: has_content_hash()
  std::optional<uint64_t> content_hash_if_any() const {
    return has_hash_ ? std::optional<uint64_t>(word_) : std::nullopt;
  }

  // The loop activation allowed to change this vector or map in place: the
  // ownership token it took at its entry (0: nobody). It is not part of the
  // value: the object copied into another cell is owned by nobody. A
  // hash-consed object is shared, never owned, so the token takes the
  // content hash's word.
  uint64_t owner() const { return has_hash_ ? 0 : word_; }
  void set_owner(uint64_t token) {
    if (!has_hash_) word_ = token;
  }

 private:
  uint64_t word_;  // the content hash while has_hash_, else the owner
};
// The mark and the flags share the first word, so that on a 64-bit machine
// a cell fills one cache line (the slot arena aligns its objects to one).
static_assert(sizeof(void*) != 8 || sizeof(GcCell) == 64);

// A reference that does not resolve: `to`, found in the object `from`
// (from.version == 0: `to` was one of the roots).
struct DanglingRef {
  HeapKey from;
  HeapKey to;
  friend bool operator==(const DanglingRef&, const DanglingRef&) = default;
};

class Heap {
 public:
  static constexpr size_t kMinThreshold = 1024;

  Heap() = default;
  Heap(Heap&&) noexcept = default;
  Heap& operator=(Heap&&) noexcept = default;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // --- Allocation and access ---

  // Collects first when a collection is due, marking from the roots and from
  // everything the incoming object refers to; then stores the object.
  HeapKey alloc(HeapObject obj, std::vector<HeapKey> roots);
  // Stores the object without any collection check.
  HeapKey alloc_no_gc(HeapObject&& obj);
  // The live object of a key; nullptr for a freed, reused or unknown slot.
  // Inlined in optimised builds: the instruction loop's calls look their
  // callee up here, and the loop is too large for the compiler to inline it
  // on its own. (Forced into an unoptimised build, it would only make the
  // frames of deep recursions larger.)
  QV_HEAP_INLINE const HeapObject* get(HeapKey k) const {
    const GcCell* c = objects_.get(k);
    return c ? &c->obj : nullptr;
  }
  // The one way to write into an existing object, called at the store with
  // the key of the object written to; every store into a live object goes
  // through it, a store of a reference above all. It is the write barrier:
  // a marked object (one that survived a collection, see above) is
  // remembered, and the next minor collection walks it again in full, so
  // what the store put there is marked too. A store that went around it
  // could leave a marked object referring to an unmarked one, which the next
  // minor collection would free (check_barrier finds such references).
  // Reads take get, which remembers nothing. The pointer is for stores made
  // before the next collection; given a kind T, it is nullptr (and nothing
  // is remembered) when the object is of another kind. The only fields
  // written through const access are the collector's own records, which
  // hold no references (the marks of the nodes of persistent collections);
  // each says so where it is declared.
  template <class T = HeapObject>
  T* for_write(HeapKey k) {
    GcCell* c = objects_.get(k);
    if (!c) return nullptr;
    T* o;
    if constexpr (std::is_same_v<T, HeapObject>)
      o = &c->obj;
    else
      o = std::get_if<T>(&c->obj);
    if (o && c->mark == epoch_ && !c->remembered) [[unlikely]] remember(*c, k);
#if QUORVEL_GC_STRESS
    if (o && (written_.empty() || written_.back() != k)) written_.push_back(k);
#endif
    return o;
  }
  const GcCell* cell(HeapKey k) const { return objects_.get(k); }
  // Gives a vector or map to the loop activation `token` (GcCell::owner):
  // no reference is stored, so no barrier.
  void set_owner(HeapKey k, uint64_t token) {
    if (GcCell* c = objects_.get(k)) c->set_owner(token);
  }
  // Frees a live object at once, with its intern-table entry, in a heap
  // whose objects nothing reads any more (a dropped compilation's).
  void drop(HeapKey k);
  // The pool the nodes of this heap's collections come from: give it to a
  // collection built outside the heap (use_pool) so that its nodes come from
  // there too; a collection stored in the heap gets it anyway.
  NodePool* node_pool() const { return nodes_.get(); }
  // The space of the nodes of this heap's maps and sets, and empty ones
  // built there.
  NodeSpace* node_space() const { return space_.get(); }
  VMap empty_map() const { return VMap(space_.get()); }
  VSet empty_set() const { return VSet(space_.get()); }
  std::optional<uint64_t> content_hash(HeapKey k) const {
    const GcCell* c = objects_.get(k);
    return c ? c->content_hash_if_any() : std::nullopt;
  }

  // --- Collection ---

  // Nothing inhibits collection and the live count has reached the threshold.
  // Under QUORVEL_GC_STRESS: whenever nothing inhibits collection, as long as
  // a collection walks little; once the last one walked more than
  // kStressWork elements (a deep stack, a large live heap), one every
  // work / kStressWork allocations, so that a program growing to the
  // machine's limits costs the stress build linear time, not quadratic.
  bool needs_gc() const {
#if QUORVEL_GC_STRESS
    return gc_inhibit_depth_ == 0 && (stress_every_ <= 1 || allocs_since_gc_ >= stress_every_);
#else
    return gc_inhibit_depth_ == 0 && objects_.size() + made_outside_ >= gc_threshold_;
#endif
  }
  // What the heap's owner makes outside the heap and only a full collection
  // gives back (its prototypes) counts toward the trigger and the schedule
  // of full collections as that many objects would.
  void count_made_outside(size_t n) {
    allocated_ += n;
    made_outside_ += n;
  }
  // A full collection: frees everything the roots do not reach.
  void collect(std::vector<HeapKey> roots);
  // When a collection is due: a minor one, or a full one when the schedule
  // says so (the collections that alloc runs are the same).
  void maybe_collect(std::vector<HeapKey> roots);
  // A collection now, minor or full as the schedule says, unless collection
  // is held off: for changes in place, which make nodes but no objects.
  void collect_scheduled(std::vector<HeapKey> roots) {
    if (gc_inhibit_depth_ == 0) collect_with(std::move(roots), nullptr, full_due());
  }
  // Clears every mark, then marks everything reachable from the roots
  // (iteratively).
  void mark(std::vector<HeapKey> roots);
  // Frees every unmarked object (dropping its intern-table entry), keeps the
  // marks of the survivors and sets the next threshold: max(1024, 2 x
  // survivors), or half of what the next sweep visits when that is more
  // (see end_sweep).
  void sweep();
  // A sweep that the budget stopped is waiting (see above).
  bool sweep_pending() const { return sweeping_; }
  // Sweeps what a stopped sweep left, paying the budget; false when it
  // stopped again.
  bool finish_sweep() { return !sweeping_ || sweep_on(budget_); }
  // The keys an object refers to, appended to the worklist. What each kind
  // refers to is described once, in heap/refs.hpp.
  static void trace_object(const HeapObject& obj, std::vector<HeapKey>& worklist);
  // The references that break the barrier's rule: from a marked object not
  // remembered to a live unmarked one (a store that bypassed for_write, or a
  // collection's walk that stopped too early).
  std::vector<DanglingRef> check_barrier() const;
  // The nodes that the maps and sets of live objects, or the pinned roots,
  // reach and that are not live nodes of this heap's space (freed, or
  // another space's): 0 when the node space is sound.
  size_t check_nodes() const;
  // The unmarked nodes that a minor marking would not reach though a node
  // those maps and sets reach holds them (see NodeSpace): 0 when it would.
  size_t check_node_marks() const;
  // The references to objects held in nodes that a marking found holding
  // none (it skips their entries since): none in a sound heap.
  size_t check_plain_nodes() const;
  size_t full_collections() const { return full_collections_; }  // so far
  void inhibit_gc() { ++gc_inhibit_depth_; }
  void allow_gc() {
    if (gc_inhibit_depth_ > 0) --gc_inhibit_depth_;
  }
  uint32_t gc_inhibit_depth() const { return gc_inhibit_depth_; }
  // Holds collection off for its lifetime (guards nest).
  class NoGc {
   public:
    explicit NoGc(Heap& h) : h_(h) { h_.inhibit_gc(); }
    ~NoGc() { h_.allow_gc(); }
    NoGc(const NoGc&) = delete;
    NoGc& operator=(const NoGc&) = delete;

   private:
    Heap& h_;
  };
  // Lifts the one hold-off that a native call takes, for its lifetime, when
  // that hold is the only one: for a native that calls back into the
  // language holding nothing outside the roots. A deeper hold belongs to
  // code further out, which may hold values outside the roots: it stays.
  class LiftCallHold {
   public:
    explicit LiftCallHold(Heap& h) : h_(h), lifted_(h.gc_inhibit_depth_ == 1) {
      if (lifted_) h_.allow_gc();
    }
    ~LiftCallHold() {
      if (lifted_) h_.inhibit_gc();
    }
    LiftCallHold(const LiftCallHold&) = delete;
    LiftCallHold& operator=(const LiftCallHold&) = delete;

   private:
    Heap& h_;
    bool lifted_;
  };
  size_t live_count() const { return objects_.size(); }
  size_t gc_threshold() const { return gc_threshold_; }
  size_t collections() const { return collections_; }  // so far
  // The slots that sweeps have visited so far, a passed-over empty page
  // counting as one.
  uint64_t slots_swept() const { return slots_swept_; }
  void set_gc_threshold(size_t t) { gc_threshold_ = t; }

  // Calls f(key, object) for every live object in slot order; a callback
  // returning bool stops the walk by returning false.
  template <class F>
  void iter_objects(F&& f) const;
  // Whether the object in slot i is dead and waits for a stopped sweep.
  bool awaits_sweep(uint32_t i, const GcCell& c) const {
    return sweeping_ && i >= sweep_next_ && i < sweep_end_ && c.mark != epoch_ && c.mark != born_mark_;
  }

  // Every reference reachable from the roots that does not resolve.
  std::vector<DanglingRef> check(const std::vector<HeapKey>& roots) const;

  // --- The step budget ---
  // What long walks over the heap's objects (equality, hashing) pay into,
  // set by the heap's owner; none: they never stop. A walk that is stopped
  // answers a value that is not to be used (see StepBudget): an interned
  // object is never made from one.
  void set_budget(StepBudget* budget) { budget_ = budget; }
  StepBudget* budget() const { return budget_; }

  // --- The owner's prototypes ---
  // Told what each marking reaches (see PrototypeTracer), set by the heap's
  // owner; none: the heap knows of no prototype.
  void set_prototype_tracer(PrototypeTracer* tracer) { prototypes_ = tracer; }

  // --- Hash-consing (hashcons.cpp) ---

  HeapKey intern_string(SharedString s);
  HeapKey intern_seq(SeqData seq);
  HeapKey intern_set(VSet set);
  HeapKey intern_map(VMap map);
  HeapKey intern_variant(VariantInstance v);
  // Content hash of a value; none when it is unhashable. The hash of a plain
  // (not hash-consed) sequence, set, map or variant is remembered once
  // computed, so a value whose parts are shared is hashed in time
  // proportional to its distinct objects.
  std::optional<uint64_t> hash_vmvalue(const VMValue& v) const;
  // The remembered hash of a plain object, and remembering one. A hash stays
  // valid for as long as its object lives (the sweep forgets the hashes of
  // freed objects): objects of these kinds never change once stored, but for
  // the map or vector that an accumulating loop changes in place, and that
  // one is never hashed while it changes: the loop slot is the only
  // reference to it (the GC-stress build checks at each change that no hash
  // of it is remembered).
  std::optional<uint64_t> plain_hash(HeapKey k) const;
  void remember_plain_hash(HeapKey k, uint64_t hash) const;
  // Content hash of an object being interned (its own stored hash unread).
  std::optional<uint64_t> compute_collection_hash(const HeapObject& obj) const;
  // The heap's structural equality (same kinds only, lists never equal
  // vectors, identity objects equal only by key).
  bool values_equal(const VMValue& a, const VMValue& b) const;
  bool structurally_equal(const HeapObject& a, const HeapObject& b) const;
  // False when the budget stopped it (none: never stops).
  bool finish_moved(const std::vector<HeapKey>& moved, const KeyMap& map, StepBudget* budget);
  // Drops the table entry of a hash-consed object about to be freed.
  void forget_interned(const GcCell& cell, HeapKey key);

  // --- Import of a compiled unit (import.cpp) ---

  // Moves the other heap's objects into this one and returns old key -> new
  // key. A hash-consed object equal to one this heap already interns is not
  // moved: its key maps onto the existing object. Never collects.
  KeyMap import_from(Heap&& other);
  // The same, filling map, paying the budget as it goes (none: never
  // stops). Stopped, it answers false: what it moved is unreachable, and no
  // intern table finds it; the objects left in source, and the map, are the
  // caller's to free.
  bool import_from(Heap& source, KeyMap& map, StepBudget* budget);
  // Copies the objects of another heap that are reachable from the roots
  // (keys of that heap) into this one, merging hash-consed objects as
  // import_from does, and returns old key -> new key for them. The other
  // heap stays as it was. Never collects.
  KeyMap import_reachable(const Heap& source, std::span<const HeapKey> roots);
  // Adds base to the prototype indices of every closure template among keys.
  void offset_proto_refs(uint32_t base, const std::vector<HeapKey>& keys);

 private:
  struct IdentityHash {
    size_t operator()(uint64_t h) const noexcept { return static_cast<size_t>(h ^ (h >> 32)); }
  };
  using InternTable = std::unordered_map<uint64_t, HeapKey, IdentityHash>;

  // Stores a cell made of args in place. It carries the next sweep's birth
  // mark: a sweep passes over the objects born while it is pending, and
  // frees the ones born before its marking that the marking did not reach.
  template <class... A>
  HeapKey store(A&&... args) {
    ++allocated_;
#if QUORVEL_GC_STRESS
    ++allocs_since_gc_;
#endif
    auto [k, c] = objects_.place(std::forward<A>(args)...);
    c->mark = born_mark_;
    if (auto* m = std::get_if<MapObj>(&c->obj)) adopt(m->map);
    else if (auto* t = std::get_if<SetObj>(&c->obj)) adopt(t->set);
    return k;
  }
  // Whether k is a live interned object (not one awaiting a sweep).
  bool interned_live(HeapKey k) const {
    const GcCell* c = objects_.get(k);
    return c && !awaits_sweep(k.index, *c);
  }
  // Enters k under hash unless a live object holds the entry.
  void register_interned(InternTable& table, uint64_t hash, HeapKey k) {
    auto [it, added] = table.try_emplace(hash, k);
    if (!added && !interned_live(it->second)) it->second = k;
  }
  // A map or set now held by a heap object stops pinning its root. One
  // built in another space (another heap's, on import) is rebuilt here
  // first: only this heap's space is swept by its collections.
  template <class C>
  void adopt(C& c) {
    if (c.space() != space_.get()) [[unlikely]] {
      C own(space_.get());
      for (const auto& e : c) {
        if constexpr (std::is_same_v<C, VMap>)
          own.insert_inplace(e.first, e.second);
        else
          own.insert_inplace(e);
      }
      c = std::move(own);
    }
    c.hold_in_heap();
  }
  // Marks the tries that code outside the heap holds, as roots.
  void mark_pinned(std::vector<HeapKey>& work, size_t& walked, bool full);
  void remember(GcCell& c, HeapKey k) {
    c.remembered = true;
    remembered_.push_back(k);
  }
  // Whether the collection about to run is a full one.
  bool full_due() const;
  // Marks from the roots and from what incoming (if any) refers to, then
  // sweeps; all objects when full, else the unmarked ones.
  void collect_with(std::vector<HeapKey> roots, const HeapObject* incoming, bool full);
  void clear_marks();
  // Under GC stress, before each minor collection: ends the process when
  // check_barrier finds a broken reference.
  void expect_barrier_kept() const;
#if QUORVEL_GC_STRESS
  // Under GC stress, before every collection: ends the process when an
  // object that for_write handed out before the last collection breaks the
  // barrier's rule, which only a store through that stale pointer can have
  // done (the last collection left no marked object referring to an
  // unmarked one). Then the objects handed out since are the next ones
  // watched.
  void expect_no_stale_writes();
#endif
  // Marks what the work list reaches, telling protos of the prototypes the
  // marked objects name (a full marking); false when the budget stopped it.
  bool mark_from(std::vector<HeapKey> work, bool full, StepBudget* budget, PrototypeTracer* protos = nullptr);
  // Starts a sweep after a marking: sweeps the node space and sets the
  // cursor over every slot.
  void begin_sweep();
  // Sweeps from the cursor on, paying the budget (none: to the end); false
  // when it stopped.
  bool sweep_on(StepBudget* budget);
  // The sweep is done: the next threshold and the collection's records.
  void end_sweep();
  // Calls f(node) for every node that the maps and sets of live objects, or
  // the pinned roots, reach.
  template <class F>
  void each_reached_node(F&& f) const;
  InternTable* table_for(HeapKind kind);
  HeapKey intern_object(HeapObject obj);
  // The live interned object equal to obj with that hash, if any.
  std::optional<HeapKey> find_interned(const HeapObject& obj, uint64_t hash);
  // Imports a hash-consed cell whose references are all mapped: onto the
  // equal object this heap interns, else as a new object.
  // A new object is entered in its intern table at once, or listed in
  // interned for the caller to enter. None when the budget stopped it.
  std::optional<HeapKey> import_interned(GcCell& cell, const KeyMap& map, StepBudget* budget,
                                         std::vector<HeapKey>* interned);
  // Brings one cell of the source heap over: merged at once when it is
  // hash-consed and its references are mapped, else stored and listed in
  // moved_later for its references to be remapped at the end. The walks
  // over its references pay the budget; false when it stopped them.
  bool import_cell(GcCell cell, HeapKey old, const Heap& source, KeyMap& map, std::vector<HeapKey>& moved_later,
                   StepBudget* budget, std::vector<HeapKey>* interned = nullptr);

  // Declared before the objects, so that they outlive them: their nodes are
  // freed into them.
  NodePoolOwner nodes_;
  NodeSpaceOwner space_;
  SlotArena<GcCell> objects_;
  struct PlainHash {
    uint32_t version = 0;
    uint64_t hash = 0;
  };
  // Slot index -> remembered hash of the plain object in that slot (valid
  // while the slot's version is the one recorded).
  mutable std::unordered_map<uint32_t, PlainHash> plain_hashes_;
  StepBudget* budget_ = nullptr;
  PrototypeTracer* prototypes_ = nullptr;
  size_t gc_threshold_ = kMinThreshold;
  size_t mark_weight_ = 0;  // elements walked by the last full marking
  size_t collections_ = 0;
  size_t full_collections_ = 0;
  size_t allocated_ = 0;           // objects stored so far
  size_t made_outside_ = 0;        // count_made_outside since the last sweep
  size_t allocated_at_full_ = 0;   // allocated_ at the end of the last full collection
  size_t allocated_at_sweep_ = 0;  // allocated_ at the end of the last sweep
  size_t born_at_full_ = 0;        // nodes made up to the end of the last full collection
  size_t nodes_after_full_ = 0;    // nodes a full collection kept
  size_t live_after_full_ = 0;
  size_t node_bytes_after_full_ = 0;  // node bytes a full collection kept
  // Objects left by the last collection, minor or full.
  size_t survivors_ = 0;
  bool force_full_ = false;        // a collection was cut short: marks are not to be trusted
  bool marked_full_ = false;       // the last marking was a full one
  // Marks at or above kBornMarks are birth marks, never epochs; the two
  // take turns, one a sweep.
  static constexpr uint32_t kBornMarks = UINT32_MAX - 1;
  uint32_t epoch_ = 1;             // marks equal to it are current (never 0)
  uint32_t born_mark_ = kBornMarks;
  // A stopped sweep: the slots [sweep_next_, sweep_end_) are still to sweep.
  bool sweeping_ = false;
  uint32_t sweep_next_ = 0;
  uint32_t sweep_end_ = 0;
  size_t swept_ = 0;        // objects the current sweep freed
  uint64_t slots_swept_ = 0;  // slots (and passed-over pages) sweeps visited so far
  std::vector<HeapKey> remembered_;
#if QUORVEL_GC_STRESS
  static constexpr size_t kStressWork = 2048;
  size_t roots_marked_ = 0;  // roots handed to the last marking
  size_t last_walked_ = 0;   // elements the last marking walked
  size_t allocs_since_gc_ = 0;
  size_t stress_every_ = 1;
  std::vector<HeapKey> written_;  // handed out by for_write since the last collection
  std::vector<HeapKey> watched_;  // handed out before it
#endif
  uint32_t gc_inhibit_depth_ = 0;
  InternTable seq_intern_;
  InternTable set_intern_;
  InternTable map_intern_;
  InternTable variant_intern_;
  InternTable string_intern_;
};

template <class F>
void Heap::iter_objects(F&& f) const {
  for (uint32_t i = 1; i < objects_.slot_count(); ++i) {
    if (objects_.page_empty(i)) {
      i = objects_.page_end(i) - 1;
      continue;
    }
    const GcCell* c = objects_.at(i);
    if (!c || awaits_sweep(i, *c)) continue;
    if constexpr (std::is_same_v<std::invoke_result_t<F&, HeapKey, const HeapObject&>, bool>) {
      if (!f(objects_.key_at(i), c->obj)) return;
    } else {
      f(objects_.key_at(i), c->obj);
    }
  }
}

}  // namespace qv

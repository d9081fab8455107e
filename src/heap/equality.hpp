// EqualityWalk<Policy>: equality of values and heap objects by content,
// walked with explicit stacks so that arbitrarily deep data never deepens the
// C++ stack. The policy decides what is equal outright and what must be
// walked; the walk knows how to pair up the children of two containers:
//
//   sequences, variants, key boxes: child i of one against child i of the other;
//   sets: every element of the first is paired with an element of the
//         second: itself when the second holds it; otherwise an equal
//         element that the first does not hold and that no other element
//         was paired with, found by scanning the second from its start;
//   maps: every entry of the first is paired with an entry of the second
//         of equal value: the entry of the same key when there is one;
//         otherwise, found by scanning the second from its start, an entry
//         of an equal key that the first holds under no key of its own and
//         that no other entry was paired with.
//   Members pair one to one, so a set or map whose members are equal to one
//   another (1 and 1.0, [1] and (1)) equals its copy, and #{1 1.0} equals
//   #{1 2} neither way.
//   Equality across kinds is not transitive (2^53+1 = 2^53.0 = 2^53, but
//   2^53+1 differs from 2^53), so pairing a member with itself first can
//   leave another without a partner where a pairing of all exists: #{2^53+1
//   2^53.0} equals #{2^53.0 2^53}. When a member of a set finds no partner,
//   the set pair is settled by a matching of all members (SetMatching),
//   which knows nothing of the pairs made so far. Maps keep the entry of
//   the same key as its pair: a lookup by key keeps number kinds apart.
//   A scalar element or key is looked for only where ElementHash puts the
//   scalars equal to it: a policy's equality of scalars holds only between
//   scalars, and only between scalars that find_equal_scalar finds together.
//   Those lookups take the place of the scan, and the Floats of the first
//   are paired last (see put_off), so that scalars pair whenever
//   some one-to-one pairing of them exists.
//   Before any lookup, the two tries are walked node by node in step
//   (PSet::zip): a member of the first that is the same value as the member
//   of the second in its place is settled there, a run of a node at a time.
//
// The walk checks that both containers have as many children; the policy
// checks everything else (kinds, sequence kinds, variant tags). Within one
// comparison it remembers the pairs of keys it has found equal, so a value
// whose parts are shared (v(n+1) = [vn vn]) is compared in time proportional
// to its distinct objects, not to its unfolded size; it remembers the pairs
// found unequal too, for the matching of sets. Only pairs whose walk
// took some work are remembered: comparing a small pair again costs about as
// much as looking it up, and a million small pairs would fill the table for
// nothing.
//
// Sequences are walked leaf by leaf through their iterators, and scalar
// children are settled in the element loop without a round through the
// frame stack.
//
// Policy interface:
//   const HeapObject* resolve(HeapKey k) const;       // nullptr: stale key
//   Verdict values(const VMValue& a, const VMValue& b) const;
//       // Walk: both are heap references whose objects are to be compared
//   Verdict objects(const HeapObject& a, const HeapObject& b) const;
//       // Walk: a pair of Seq, Variant, KeyBox, Set or Map to be walked
//
// A budget, if given, is paid a step for each pair of children compared.
//
// Optional classes of set members, for the matching of a set pair that the
// walk could not pair member by member; a policy without them answers that
// such sets are unequal:
//   std::optional<uint64_t> member_class(const VMValue& v) const;
//       // equal members have the same class; none: any member may equal v
//
// Optional probes, asked once for each element of the first set before it is
// scanned for, and for each key of the first map that the second does not
// hold itself; a policy without them always scans:
//   Probe probe_set(const VSet& second, const VMValue& element) const;
//   Probe probe_map(const VMap& second, const VMValue& key) const;
//       // Scan: scan as above; Absent: the scan would find no match;
//       // Found: for a set, the element has a match; for a map, `value` is
//       // the value of the only entry that the scan could pair.
#pragma once
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/step_budget.hpp"
#include "heap/heap_object.hpp"
#include "heap/set_matching.hpp"
#include "heap/value.hpp"

namespace qv {

enum class Verdict : uint8_t { Unequal, Equal, Walk };

struct Probe {
  enum Kind : uint8_t { Scan, Absent, Found } kind = Scan;
  const VMValue* value = nullptr;  // Found in a map: the matching entry's value
};

// A set of values under VMValueEq in one open-addressed array: a walk of
// two large maps pairs a member at each step, and a node allocated for each
// would cost more than the pairing.
class FlatValueSet {
 public:
  bool contains(const VMValue& v) const {
    if (size_ == 0) return false;
    const size_t mask = slots_.size() - 1;
    for (size_t i = VMValueHash()(v) & mask;; i = (i + 1) & mask) {
      if (!slots_[i].used) return false;
      if (VMValueEq()(slots_[i].value, v)) return true;
    }
  }
  void insert(const VMValue& v) {
    if (2 * (size_ + 1) > slots_.size()) grow(size_ + 1);
    if (place(v)) ++size_;
  }

 private:
  struct Slot {
    VMValue value;
    bool used = false;
  };
  // Puts v in its slot; false when an equal value is there already.
  bool place(const VMValue& v) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = VMValueHash()(v) & mask;; i = (i + 1) & mask) {
      if (!slots_[i].used) {
        slots_[i] = {v, true};
        return true;
      }
      if (VMValueEq()(slots_[i].value, v)) return false;
    }
  }
  // Room for `members` values at most half full.
  void grow(size_t members) {
    size_t cap = std::max<size_t>(16, slots_.size());
    while (cap < 2 * members) cap *= 2;
    if (cap == slots_.size()) return;
    std::vector<Slot> old(cap);
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.used) place(s.value);
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// The views (NumberPlace::view) of a few numbers, in one open-addressed
// array; ~0, the bits of a NaN that no number's view has, marks a free slot.
// Kept at most an eighth full: most of the views looked for are missing,
// and a lookup that misses then mostly ends at its first slot.
class ViewSet {
 public:
  explicit ViewSet(size_t members) {
    size_t cap = 64;
    while (cap < 8 * members) cap *= 2;
    slots_.assign(cap, kFree);
  }
  void insert(uint64_t view) {
    size_t i = slot(view);
    while (slots_[i] != kFree && slots_[i] != view) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = view;
  }
  bool contains(uint64_t view) const {
    for (size_t i = slot(view);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == view) return true;
      if (slots_[i] == kFree) return false;
    }
  }

 private:
  static constexpr uint64_t kFree = ~uint64_t{0};
  size_t slot(uint64_t view) const { return ((view * 0x9E3779B97F4A7C15ULL) >> 32) & (slots_.size() - 1); }
  std::vector<uint64_t> slots_;
};

template <class Policy>
class EqualityWalk {
 public:
  // A walk with a budget pays one step for each pair of children it
  // compares; stopped, it answers false, which is not to be used.
  explicit EqualityWalk(const Policy& policy, StepBudget* budget = nullptr) : policy_(policy), budget_(budget) {}

  bool values_equal(const VMValue& a, const VMValue& b) {
    Verdict v = policy_.values(a, b);
    if (v == Verdict::Walk) v = open_refs(a.key(), b.key());
    return v == Verdict::Walk ? run() : v == Verdict::Equal;
  }

  bool objects_equal(const HeapObject& a, const HeapObject& b) {
    Verdict v = open_objects(a, b);
    return v == Verdict::Walk ? run() : v == Verdict::Equal;
  }

 private:
  static constexpr bool kProbesSets = requires(const Policy& p, const VSet& s, const VMValue& v) {
    { p.probe_set(s, v) } -> std::same_as<Probe>;
  };
  static constexpr bool kProbesMaps = requires(const Policy& p, const VMap& m, const VMValue& v) {
    { p.probe_map(m, v) } -> std::same_as<Probe>;
  };
  static constexpr bool kClassesMembers = requires(const Policy& p, const VMValue& v) {
    { p.member_class(v) } -> std::same_as<std::optional<uint64_t>>;
  };

  // A pair whose walk compared at least this many child pairs (unfolded)
  // is remembered once found equal or unequal; a string counts a step per
  // kStringBytesPerStep bytes.
  static constexpr uint64_t kRememberWork = 32;
  static constexpr size_t kStringBytesPerStep = 64;
  // Sequences up to this size are settled in their parent's element loop
  // when their elements need no walk (see settle).
  static constexpr size_t kSettleSize = 8;

  enum class Shape : uint8_t { Seq, Ordered, SetScan, MapScan };
  struct Frame {
    const HeapObject* a;
    const HeapObject* b;
    Shape shape;
    size_t n = 0;              // Seq, Ordered: number of child pairs
    HeapKey ka{}, kb{};        // the objects' keys; version 0 for a root given by object
    size_t i = 0;              // Seq, Ordered: index of the next child pair
    uint64_t work = 0;         // child pairs compared so far, unfolded
    bool value_phase = false;  // MapScan: comparing the values of a key match
    bool scanned = false;      // MapScan: the key match was found by the scan
    bool probed = false;       // SetScan, MapScan: the current element was probed
  };
  struct SeqCursor {
    VVec::const_iterator ia, ib;
  };
  // The members of the first collection come a run at a time from z, with
  // the members of the second that sit in the same places (see in_step);
  // k is the current member's index in its run. ib scans the second.
  // Numbers of the first that the second does not hold and that pair with
  // no member in their place come last, those that are no Float first
  // (see put_off).
  template <class C>
  struct Members {
    using value_type = typename C::value_type;
    Members(typename C::zip_cursor zip, typename C::const_iterator begin, typename C::const_iterator end)
        : z(zip), ib(begin), eb(end) {}
    typename C::zip_cursor z;
    uint32_t k = 0;
    typename C::const_iterator ib, eb;
    std::vector<const value_type*> put_off, put_off_floats;
    size_t next_put_off = 0;
    // Members (keys) of the second paired with a member of the first that
    // the second does not hold itself: by a lookup or a scan (paired), or
    // with the member in their place (twins; see settle_twins).
    FlatValueSet paired;
    std::vector<VMValue> twins;

    bool done() const { return z.done() && next_put_off == put_off.size() + put_off_floats.size(); }
    const value_type& current() const {
      if (!z.done()) return z.run()[k];
      return next_put_off < put_off.size() ? *put_off[next_put_off] : *put_off_floats[next_put_off - put_off.size()];
    }
    // The member of the second in the current one's place, or nullptr.
    const value_type* partner() const { return !z.done() && z.partners() ? z.partners() + k : nullptr; }
    void next() {
      if (z.done()) {
        ++next_put_off;
      } else if (++k == z.size()) {
        k = 0;
        z.next();
      }
    }
    // Whether y was paired already. Only the numbers put off are looked
    // up, once the zip is done, and a twin can be wanted by no other member
    // than one of its view: so of the twins only those of the views put off
    // are recorded, once.
    bool taken(const VMValue& y) {
      if (!twins.empty() && z.done()) settle_twins();
      return paired.contains(y);
    }
    void settle_twins() {
      ViewSet views(put_off.size() + put_off_floats.size());
      for (const auto* list : {&put_off, &put_off_floats})
        for (const value_type* m : *list) views.insert(number_view(key_of(*m)));
      for (const VMValue& y : twins)
        if (views.contains(number_view(y))) paired.insert(y);
      twins.clear();
    }
  };
  struct SetCursor : Members<VSet> {
    using Members<VSet>::Members;
    std::unique_ptr<SetMatching> matching;  // once a member found no partner
    // Once the scan found no partner for a member: the members it passed
    // over are compared with it (see next_passed), ib going through them
    // again; lost_class is the member's class.
    bool checking = false;
    std::optional<uint64_t> lost_class;
  };
  struct MapCursor : Members<VMap> {
    using Members<VMap>::Members;
    // The entry of the second whose value is being compared, found by a
    // lookup (nullptr: none).
    const std::pair<VMValue, VMValue>* looked = nullptr;
  };
  // The outcome of the last child pair handed to a frame (None: the frame
  // has not handed one out yet, or the pair opened a new frame).
  enum class Feed : uint8_t { None, Unequal, Equal };
  // What the top frame asks for next: a child pair, or its own result.
  struct Next {
    Feed done;  // None: compare x and y
    VMValue x, y;
    static Next result(bool equal) { return {equal ? Feed::Equal : Feed::Unequal, {}, {}}; }
    static Next pair(const VMValue& x, const VMValue& y) { return {Feed::None, x, y}; }
  };

  // Variants and key boxes; sequences go through their iterators.
  static size_t ordered_count(const HeapObject& o) {
    if (auto* v = std::get_if<VariantInstance>(&o)) return v->fields.size();
    return 1;  // KeyBox
  }
  static VMValue ordered_child(const HeapObject& o, size_t i) {
    if (auto* v = std::get_if<VariantInstance>(&o)) return v->fields[i];
    return std::get<KeyBox>(o).value;
  }

  struct KeyPair {
    HeapKey a, b;
    friend bool operator==(const KeyPair&, const KeyPair&) = default;
  };
  struct KeyPairHash {
    size_t operator()(const KeyPair& p) const noexcept {
      return HeapKeyHash()(p.a) ^ (HeapKeyHash()(p.b) * 0x9E3779B97F4A7C15ULL);
    }
  };
  // The pairs found equal, in open-addressing tables rather than a node a
  // pair: a walk down a deep value remembers a pair at every level, and a
  // million nodes made, rehashed at once and freed at the end are long
  // pieces of work that no payment breaks. A table three quarters full gives
  // way to one of twice its size, and its pairs move over a few at each
  // insertion (both are looked in meanwhile), so no growth is long; a new
  // table's slots are zero pages that are first touched as pairs land in
  // them. A first key of version 0 marks a free slot (a remembered pair's
  // keys are keys of the heap).
  class PairTable {
   public:
    bool empty() const { return now_.count == 0 && old_.count == 0; }
    bool contains(const KeyPair& p) const { return now_.find(p) || old_.find(p); }
    void insert(const KeyPair& p) {
      move_some();
      if (4 * (now_.count + 1) > 3 * now_.capacity()) grow();
      now_.place(p);
    }

   private:
    // Slots of the old table moved at each insertion: the old one is empty
    // well before the new one is three quarters full.
    static constexpr size_t kMoveEach = 4;
    static constexpr size_t kFirstSlots = 64;
    struct FreeSlots {
      void operator()(KeyPair* p) const { std::free(p); }
    };
    struct Table {
      std::unique_ptr<KeyPair[], FreeSlots> slots;
      size_t mask = 0;
      size_t count = 0;

      size_t capacity() const { return slots ? mask + 1 : 0; }
      bool find(const KeyPair& p) const {
        if (count == 0) return false;
        for (size_t i = KeyPairHash()(p) & mask;; i = (i + 1) & mask) {
          if (slots[i] == p) return true;
          if (slots[i].a.version == 0) return false;
        }
      }
      void place(const KeyPair& p) {
        size_t i = KeyPairHash()(p) & mask;
        while (slots[i].a.version != 0) i = (i + 1) & mask;
        slots[i] = p;
        ++count;
      }
    };
    void grow() {
      while (old_.slots) move_some();
      const size_t n = std::max(kFirstSlots, 2 * now_.capacity());
      auto* slots = static_cast<KeyPair*>(std::calloc(n, sizeof(KeyPair)));
      if (!slots) throw std::bad_alloc();
      old_ = std::move(now_);
      now_ = Table{std::unique_ptr<KeyPair[], FreeSlots>(slots), n - 1, 0};
      next_ = 0;
    }
    void move_some() {
      if (!old_.slots) return;
      const size_t end = std::min(next_ + kMoveEach, old_.capacity());
      for (; next_ < end; ++next_)
        if (old_.slots[next_].a.version != 0) now_.place(old_.slots[next_]);
      if (next_ == old_.capacity()) old_ = Table{};
    }
    Table now_, old_;
    size_t next_ = 0;  // the old table's next slot to move
  };

  Verdict open_refs(HeapKey ka, HeapKey kb) {
    if (!equal_pairs_.empty() && equal_pairs_.contains(KeyPair{ka, kb})) return Verdict::Equal;
    if (!unequal_pairs_.empty() && unequal_pairs_.contains(KeyPair{ka, kb})) return Verdict::Unequal;
    const HeapObject* a = policy_.resolve(ka);
    const HeapObject* b = policy_.resolve(kb);
    if (!a || !b) return Verdict::Unequal;
    if (auto* s = std::get_if<StringObj>(a); s && !frames_.empty())
      frames_.back().work += s->text.size() / kStringBytesPerStep;
    Verdict v = open_objects(*a, *b);
    if (v == Verdict::Walk) {
      frames_.back().ka = ka;
      frames_.back().kb = kb;
    }
    return v;
  }

  // Decides a pair outright, or pushes a frame to walk it (Walk).
  Verdict open_objects(const HeapObject& a, const HeapObject& b) {
    Verdict v = policy_.objects(a, b);
    if (v != Verdict::Walk) return v;
    if (a.index() != b.index()) return Verdict::Unequal;
    if (auto* qa = std::get_if<SeqData>(&a)) {
      const VVec& qb = std::get<SeqData>(b).data;
      if (qa->data.size() != qb.size()) return Verdict::Unequal;
      seqs_.push_back({qa->data.begin(), qb.begin()});
      frames_.push_back({&a, &b, Shape::Seq, qb.size()});
    } else if (auto* sa = std::get_if<SetObj>(&a)) {
      const VSet& sb = std::get<SetObj>(b).set;
      if (sa->set.size() != sb.size()) return Verdict::Unequal;
      sets_.emplace_back(sa->set.zip(sb), sb.begin(), sb.end());
      frames_.push_back({&a, &b, Shape::SetScan});
    } else if (auto* ma = std::get_if<MapObj>(&a)) {
      const VMap& mb = std::get<MapObj>(b).map;
      if (ma->map.size() != mb.size()) return Verdict::Unequal;
      maps_.emplace_back(ma->map.zip(mb), mb.begin(), mb.end());
      frames_.push_back({&a, &b, Shape::MapScan});
    } else if (std::holds_alternative<VariantInstance>(a) || std::holds_alternative<KeyBox>(a)) {
      if (ordered_count(a) != ordered_count(b)) return Verdict::Unequal;
      frames_.push_back({&a, &b, Shape::Ordered, ordered_count(a)});
    } else {
      return Verdict::Unequal;
    }
    return Verdict::Walk;
  }

  // The element loop of a sequence pair: pairs the policy settles outright
  // are settled here; the first pair to walk goes back to run().
  Next advance_seq(Frame& f, Feed fed) {
    if (fed == Feed::Unequal) return Next::result(false);
    SeqCursor& c = seqs_.back();
    if (fed == Feed::Equal) step(f, c);
    while (f.i < f.n) {
      if (!pay(budget_)) [[unlikely]]
        return Next::result(false);
      const VMValue& x = *c.ia;
      const VMValue& y = *c.ib;
      Verdict v = policy_.values(x, y);
      uint64_t work = 1;
      if (v == Verdict::Walk) {
        v = settle(x, y, work);
        if (v == Verdict::Walk) return Next::pair(x, y);
      }
      if (v == Verdict::Unequal) return Next::result(false);
      f.work += work;
      step(f, c);
    }
    return Next::result(true);
  }

  // Settles a pair of heap references in the element loop, without a frame
  // and a round through run(), when it needs no walk of its own: objects the
  // policy decides outright (strings above all), or two small sequences
  // whose elements are all such (Walk: neither). Adds the work the walk
  // would count to `work`. It answers what open_refs and the walk would;
  // it only skips the lookup of pairs found equal before.
  Verdict settle(const VMValue& x, const VMValue& y, uint64_t& work) {
    const HeapObject* a = policy_.resolve(x.key());
    const HeapObject* b = policy_.resolve(y.key());
    if (!a || !b) return Verdict::Walk;
    const Verdict v = outright(*a, *b, work);
    if (v != Verdict::Walk) return v;
    const auto* qa = std::get_if<SeqData>(a);
    const auto* qb = std::get_if<SeqData>(b);
    if (!qa || !qb || qa->data.size() > kSettleSize) return Verdict::Walk;
    const size_t n = qa->data.size();
    if (n != qb->data.size()) return Verdict::Unequal;
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      // Stopped: the answer is not used.
      if (!pay(budget_)) [[unlikely]]
        return Verdict::Unequal;
      const VMValue& ex = qa->data[i];
      const VMValue& ey = qb->data[i];
      Verdict e = policy_.values(ex, ey);
      if (e == Verdict::Walk) {
        const HeapObject* ea = policy_.resolve(ex.key());
        const HeapObject* eb = policy_.resolve(ey.key());
        if (!ea || !eb) return Verdict::Walk;
        e = outright(*ea, *eb, w);
        if (e == Verdict::Walk) return Verdict::Walk;
      }
      if (e == Verdict::Unequal) return Verdict::Unequal;
      ++w;
    }
    work += w;
    return Verdict::Equal;
  }
  // The policy's verdict on two objects, a string's bytes counted in `work`.
  Verdict outright(const HeapObject& a, const HeapObject& b, uint64_t& work) const {
    const Verdict v = policy_.objects(a, b);
    if (auto* s = std::get_if<StringObj>(&a); s && v != Verdict::Walk) work += s->text.size() / kStringBytesPerStep;
    return v;
  }
  static void step(Frame& f, SeqCursor& c) {
    ++f.i;
    ++c.ia;
    ++c.ib;
  }

  Next advance_ordered(Frame& f, Feed fed) {
    if (fed == Feed::Unequal) return Next::result(false);
    if (fed == Feed::Equal) ++f.i;
    if (f.i == f.n) return Next::result(true);
    return Next::pair(ordered_child(*f.a, f.i), ordered_child(*f.b, f.i));
  }

  // Two collections that hold the same keys hold them in the same places of
  // their tries, whatever order they were built in (but for keys whose
  // whole hashes collide): the member of the second in the place of the
  // current member of the first is the one to try, without a lookup. Where
  // the two differ, a lookup does it.
  template <class Cursor>
  static const typename Cursor::value_type* in_step(const Cursor& c) {
    const auto* p = c.partner();
    return p && VMValueEq()(key_of(c.current()), key_of(*p)) ? p : nullptr;
  }
  template <class Cursor>
  static void next_of_first(Cursor& c) {
    c.next();
  }
  // Passes over the rest of the current run while each member is the same
  // as its partner (and, in a map, its value settles equal outright);
  // answers false when stopped.
  bool skip_in_step(SetCursor& c) {
    if (c.z.done()) return true;
    const VMValue* a = c.z.run();
    const VMValue* p = c.z.partners();
    if (!p) return true;
    const uint32_t n = c.z.size();
    uint32_t k = c.k;
    while (k < n && VMValueEq()(a[k], p[k])) ++k;
    return advance_in_run(c, k);
  }
  bool skip_in_step(Frame& f, MapCursor& c) {
    if (c.z.done()) return true;
    const auto* a = c.z.run();
    const auto* p = c.z.partners();
    if (!p) return true;
    const uint32_t n = c.z.size();
    uint32_t k = c.k;
    while (k < n && VMValueEq()(a[k].first, p[k].first) && policy_.values(a[k].second, p[k].second) == Verdict::Equal)
      ++k;
    f.work += k - c.k;
    return advance_in_run(c, k);
  }
  // Moves c to the member at index k of its run (the next run when k is
  // its end), paying for the members passed.
  template <class Cursor>
  bool advance_in_run(Cursor& c, uint32_t k) {
    const uint32_t passed = k - c.k;
    if (passed == 0) return true;
    if (k == c.z.size()) {
      c.k = 0;
      c.z.next();
    } else {
      c.k = k;
    }
    return pay(budget_, passed);
  }

  // A scalar member of the first that the second does not hold pairs with
  // an equal scalar of the second that the first does not hold and that no
  // other member took (paired). Numbers are the only scalars equal across
  // kinds: all the numbers of one view equal the Float of that view, the
  // others only the numbers of their own exact value (see number_place),
  // and find_equal_scalar looks among those first. So a Float, which can
  // take any of them, is paired once every other member has taken its own.
  // A number that pairs with no member in its place is put off to the end
  // of the zip, the Floats after the others (true: x was put off), so that
  // the pairs made in step are all known when the first lookup is made.
  template <class Cursor>
  static bool put_off(Cursor& c, const typename Cursor::value_type& member) {
    const VMValue& x = key_of(member);
    if (c.z.done() || !(x.is_int() || x.is_float() || x.is_ratio()) || (x.is_float() && x.f() != x.f())) return false;
    (x.is_float() ? c.put_off_floats : c.put_off).push_back(&member);
    c.next();
    return true;
  }
  static const VMValue& key_of(const VMValue& element) { return element; }
  static const VMValue& key_of(const std::pair<VMValue, VMValue>& entry) { return entry.first; }
  // The member y of the second in the place of the current member x of the
  // first when x may pair with it at once: a number of another kind equal
  // to x, not paired by a lookup. Sitting where a lookup of x in the second
  // ends, y shows that the second does not hold x nor the number of x's
  // value in x's other kind (N/1 for an Int N, N for N/1), which hashes as
  // x; and x, that the first does not hold y. So a number that is no Float
  // has no other partner than y but the Float of its view, and takes y.
  // A Float takes y when y's value is the Float's own (y hashes as x): the
  // number of y's value in y's other kind, the only other member that
  // could want y, would sit in x's place. It takes any other y too when
  // x's place sets it apart from every member of the first within the bits
  // that a view's numbers share: then the first holds no other number of
  // x's view, so y has no other partner than x. No lookup has taken y yet:
  // numbers are looked up only once the zip is done (put_off). Such pairs
  // need no record but for the lookups (twins).
  template <class Cursor>
  const typename Cursor::value_type* twin_in_step(const Cursor& c) const {
    const auto* p = c.partner();
    if (!p) return nullptr;
    const VMValue& x = key_of(c.current());
    const VMValue& y = key_of(*p);
    if (x.is_heap() || y.is_heap() || x.tag() == y.tag()) return nullptr;
    if (policy_.values(x, y) != Verdict::Equal) return nullptr;
    if (x.is_float() && number_place(y)->apart != 0 && c.z.apart_bits() > ElementHash::kViewBits) return nullptr;
    return p;
  }
  // The member of the second that the scalar x pairs with, among those that accept: one of x's own exact value
  // before the Float of x's view, which every number of the view may take,
  // while the number of x's value can pair only with x's value or the
  // first's Float.
  template <class C, class Accepts>
  static const typename C::value_type* find_partner(const C& second, const VMValue& x, Accepts&& accepts) {
    // Beside a number whose value is not its view's own, the numbers of
    // its value sit in its own place, which is looked at first; the others
    // share one place with the Float, which is then taken last.
    const std::optional<NumberPlace> p = number_place(x);
    if (!p || p->apart != 0 || x.is_float()) return find_equal_scalar(second, x, accepts);
    auto exact = [&](const typename C::value_type& e) { return !key_of(e).is_float() && accepts(e); };
    if (const auto* y = find_equal_scalar(second, x, exact)) return y;
    return find_equal_scalar(second, x, accepts);
  }
  // Whether y, a member (key) of the second, may pair with the scalar x.
  bool may_pair(const VMValue& x, const VMValue& y, const auto& first, auto& c) const {
    return !y.is_heap() && policy_.values(x, y) == Verdict::Equal && !first.contains(y) && !c.taken(y);
  }

  Next advance_set(Frame& f, Feed fed) {
    SetCursor& c = sets_.back();
    const VSet& first = std::get<SetObj>(*f.a).set;
    const VSet& second = std::get<SetObj>(*f.b).set;
    if (fed == Feed::Equal) {
      c.paired.insert(*c.ib);
      next_of_first(c);
      f.probed = false;
    } else if (fed == Feed::Unequal) {
      ++c.ib;
    }
    while (!c.done() && !f.probed) {
      if (!skip_in_step(c)) [[unlikely]]
        return Next::result(false);
      if (c.done()) break;
      if (!pay(budget_)) [[unlikely]]
        return Next::result(false);
      const VMValue& x = c.current();
      if (in_step(c) || second.contains(x)) {
        next_of_first(c);  // the same value pairs with itself
        continue;
      }
      if (const VMValue* y = twin_in_step(c)) {
        c.twins.push_back(*y);
        next_of_first(c);
        continue;
      }
      if (!x.is_heap()) {
        if (put_off(c, x)) continue;
        // A scalar equals only scalars, which sit where it would.
        const VMValue* y = find_partner(second, x, [&](const VMValue& e) { return may_pair(x, e, first, c); });
        if (!y) return fall_back(f, c, Feed::None, &x);
        c.paired.insert(*y);
        next_of_first(c);
        continue;
      }
      if constexpr (kProbesSets) {
        const Probe p = policy_.probe_set(second, x);
        if (p.kind == Probe::Absent) return Next::result(false);
        if (p.kind == Probe::Found) {
          next_of_first(c);
          continue;
        }
      }
      f.probed = true;
      c.ib = second.begin();
    }
    if (c.done()) return Next::result(true);
    // The scan: members paired already, or held by the first, are not
    // candidates.
    while (c.ib != c.eb && (c.ib->is_heap() != c.current().is_heap() || first.contains(*c.ib) || c.paired.contains(*c.ib))) {
      if (!pay(budget_)) [[unlikely]]
        return Next::result(false);
      ++c.ib;
    }
    if (c.ib == c.eb) return fall_back(f, c, Feed::None, nullptr);
    return Next::pair(c.current(), *c.ib);
  }

  // A set frame whose member found no partner (`lost`, when a scalar):
  // the matching of all its members (SetMatching), begun or going on. Each
  // pair it asks for goes out to the walk, and the outcome comes back in
  // `fed`. Kept out of line, and entered by tail calls, so that the set
  // loop's own code stays as it was.
  [[gnu::noinline]] Next fall_back(Frame& f, SetCursor& c, Feed fed, const VMValue* lost) {
    if constexpr (!kClassesMembers) {
      return Next::result(false);
    } else {
      SetMatching::Step s;
      if (!c.matching) {
        if (!lost) {
          const VSet& second = std::get<SetObj>(*f.b).set;
          if (!c.checking) {
            c.checking = true;
            c.lost_class = policy_.member_class(c.current());
            c.ib = second.begin();
          } else if (fed == Feed::Unequal) {
            ++c.ib;
          }
          if (fed != Feed::Equal) {
            if (!next_passed(c, std::get<SetObj>(*f.a).set)) return Next::result(false);
            return Next::pair(c.current(), *c.ib);
          }
          c.checking = false;  // it equals one: only a matching of all can tell
        }
        c.matching = std::make_unique<SetMatching>();
        s = c.matching->start(std::get<SetObj>(*f.a).set, std::get<SetObj>(*f.b).set, lost, &class_of, &policy_,
                              budget_);
      } else {
        if (fed != Feed::None) c.matching->answer(fed == Feed::Equal);
        s = c.matching->next(budget_);
      }
      if (s.kind == SetMatching::Step::Compare) return Next::pair(s.a, s.b);
      return Next::result(s.kind == SetMatching::Step::Equal);
    }
  }
  // Moves c.ib to the next member of the second that may pair with the
  // member the scan found no partner for, false at the end. The scan
  // compared that member with every member of the second but those it
  // passed over (held by the first, or paired already), so it can pair only
  // by taking one of those, of its own class; unless it equals one, the
  // sets are unequal without the matching's classing of every member.
  bool next_passed(SetCursor& c, const VSet& first) {
    for (; c.ib != c.eb; ++c.ib) {
      if (!pay(budget_)) [[unlikely]]
        return false;
      const VMValue& y = *c.ib;
      if (!y.is_heap()) continue;
      if (c.lost_class) {
        const std::optional<uint64_t> ky = policy_.member_class(y);
        if (ky && *ky != *c.lost_class) continue;
      }
      if (first.contains(y) || c.paired.contains(y)) return true;
    }
    return false;
  }
  static std::optional<uint64_t> class_of(const void* policy, const VMValue& v) {
    return static_cast<const Policy*>(policy)->member_class(v);
  }

  Next advance_map(Frame& f, Feed fed) {
    MapCursor& c = maps_.back();
    const VMap& first = std::get<MapObj>(*f.a).map;
    const VMap& second = std::get<MapObj>(*f.b).map;
    if (f.value_phase && fed != Feed::None) {
      f.value_phase = false;
      const auto* looked = std::exchange(c.looked, nullptr);
      if (fed == Feed::Equal) {
        if (looked) c.paired.insert(looked->first);
        else if (f.scanned) c.paired.insert(c.ib->first);
        next_entry(f, c);
      } else if (looked) {
        // The values of the looked-up entry differ: the scan decides.
        c.ib = second.begin();
      } else if (!f.scanned) {
        return Next::result(false);
      } else {
        ++c.ib;  // values differ: the scan goes on
      }
    } else if (fed == Feed::Equal) {
      f.value_phase = true;
      f.scanned = true;
      return Next::pair(c.current().second, c.ib->second);
    } else if (fed == Feed::Unequal) {
      ++c.ib;
    }
    while (!c.done() && !f.probed) {
      if (!skip_in_step(f, c)) [[unlikely]]
        return Next::result(false);
      if (c.done()) break;
      if (!pay(budget_)) [[unlikely]]
        return Next::result(false);
      f.scanned = false;
      const auto& entry = c.current();
      if (const auto* y = twin_in_step(c); y && policy_.values(entry.second, y->second) == Verdict::Equal) {
        c.twins.push_back(y->first);
        ++f.work;
        next_entry(f, c);
        continue;
      }
      const auto* partner = in_step(c);
      const VMValue* same = partner ? &partner->second : second.find(entry.first);
      if (!same && !entry.first.is_heap()) {
        // A scalar key pairs only with a scalar key, which sits where it
        // would (see put_off), of a value that may be equal.
        if (put_off(c, entry)) continue;
        const VMValue& x = entry.first;
        auto candidate = [&](const std::pair<VMValue, VMValue>& e) {
          return may_pair(x, e.first, first, c) && policy_.values(entry.second, e.second) != Verdict::Unequal;
        };
        const auto* y = find_partner(second, x, candidate);
        if (!y) return Next::result(false);
        if (policy_.values(entry.second, y->second) == Verdict::Walk) {
          c.looked = y;
          f.probed = true;
          f.value_phase = true;
          return Next::pair(entry.second, y->second);
        }
        c.paired.insert(y->first);
        ++f.work;
        next_entry(f, c);
        continue;
      } else if (!same) {
        if constexpr (kProbesMaps) {
          const Probe p = policy_.probe_map(second, entry.first);
          if (p.kind == Probe::Absent) return Next::result(false);
          same = p.kind == Probe::Found ? p.value : nullptr;
        }
      }
      if (!same) {
        f.probed = true;
        c.ib = second.begin();
        break;
      }
      // Values the policy settles outright are settled here.
      const Verdict v = policy_.values(entry.second, *same);
      if (v == Verdict::Unequal) return Next::result(false);
      if (v == Verdict::Walk) {
        f.probed = true;
        f.value_phase = true;
        return Next::pair(entry.second, *same);
      }
      ++f.work;
      next_entry(f, c);
    }
    if (c.done()) return Next::result(true);
    // The scan: entries paired already, or held under their own key by the
    // first, are not candidates.
    while (c.ib != c.eb && (first.contains(c.ib->first) || c.paired.contains(c.ib->first))) {
      if (!pay(budget_)) [[unlikely]]
        return Next::result(false);
      ++c.ib;
    }
    if (c.ib == c.eb) return Next::result(false);
    return Next::pair(c.current().first, c.ib->first);
  }
  static void next_entry(Frame& f, MapCursor& c) {
    f.probed = false;
    next_of_first(c);
  }

  Next advance(Feed fed) {
    Frame& f = frames_.back();
    switch (f.shape) {
      case Shape::Seq: return advance_seq(f, fed);
      case Shape::Ordered: return advance_ordered(f, fed);
      case Shape::SetScan:
        if (sets_.back().matching || sets_.back().checking) [[unlikely]]
          return fall_back(f, sets_.back(), fed, nullptr);
        return advance_set(f, fed);
      case Shape::MapScan: return advance_map(f, fed);
    }
    return Next::result(false);
  }

  void pop_frame() {
    if (frames_.back().shape == Shape::Seq) seqs_.pop_back();
    if (frames_.back().shape == Shape::SetScan) sets_.pop_back();
    if (frames_.back().shape == Shape::MapScan) maps_.pop_back();
    frames_.pop_back();
  }

  // Runs the frames pushed by open_objects to their result.
  bool run() {
    Feed fed = Feed::None;
    for (;;) {
      // Stopped (here or in the element loop below): the answer is not used.
      if (!pay(budget_)) [[unlikely]]
        return false;
      Next n = advance(fed);
      if (n.done != Feed::None) {
        const Frame& f = frames_.back();
        const HeapKey ka = f.ka, kb = f.kb;
        const uint64_t work = f.work;
        pop_frame();
        if (frames_.empty()) return n.done == Feed::Equal;
        frames_.back().work += work;
        if (ka.version != 0 && work >= kRememberWork)
          (n.done == Feed::Equal ? equal_pairs_ : unequal_pairs_).insert(KeyPair{ka, kb});
        fed = n.done;
        continue;
      }
      ++frames_.back().work;
      Verdict v = policy_.values(n.x, n.y);
      if (v == Verdict::Walk) v = open_refs(n.x.key(), n.y.key());
      fed = v == Verdict::Walk ? Feed::None : v == Verdict::Equal ? Feed::Equal : Feed::Unequal;
    }
  }

  const Policy& policy_;
  StepBudget* budget_;
  std::vector<Frame> frames_;
  std::vector<SeqCursor> seqs_;
  std::vector<SetCursor> sets_;
  std::vector<MapCursor> maps_;
  // Pairs of keys found equal, and unequal, so far (nested pairs only: the
  // outermost pair is never met again). A set pair that the walk could not
  // pair member by member compares its members again in its matching.
  PairTable equal_pairs_, unequal_pairs_;
};

}  // namespace qv

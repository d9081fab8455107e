// Generated checks of the hashed lookups and of the pairing of sets and maps
// against the simple paths they replace: `contains?`, `get` and `distinct`
// against a linear scan by VM::values_equal, set and map equality against a
// one-to-one pairing found by trying every pairing, and `=` against itself
// with its arguments swapped. Values are drawn from every number kind near
// the places where doubles stop holding every integer (2^53, 2^63), with
// N/1, -0.0 and NaN, nested in vectors, lists, sets and maps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "natives/printer.hpp"
#include "runtime/runtime.hpp"
#include "vm/numeric.hpp"

namespace qv {
namespace {

constexpr int64_t kTwo53 = int64_t{1} << 53;
constexpr int64_t kTwo62 = int64_t{1} << 62;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

class Lookups : public ::testing::Test {
 public:  // the pairing below compares through these too
  void SetUp() override {
    auto made = Runtime::with_stdlib();
    ASSERT_TRUE(made.has_value());
    rt = std::move(*made);
  }

  VM& vm() { return rt->vm; }
  bool eq(VMValue a, VMValue b) { return vm().values_equal(a, b); }
  // The same value: VMValueEq, or two NaNs.
  static bool same(VMValue a, VMValue b) {
    return VMValueEq()(a, b) || (a.is_float() && b.is_float() && std::isnan(a.f()) && std::isnan(b.f()));
  }
  std::string pr(VMValue v) { return value_to_pr_string(vm(), v); }
  // What `distinct` keeps, by a scan: each value that equals none before it.
  std::vector<VMValue> first_of_each(const VVec& xs) {
    std::vector<VMValue> kept;
    for (const VMValue& x : xs) {
      bool seen = false;
      for (const VMValue& y : kept) seen = seen || eq(y, x);
      if (!seen) kept.push_back(x);
    }
    return kept;
  }
  uint16_t row(std::string_view name) {
    for (size_t i = 0; i < vm().natives.size(); ++i)
      if (vm().natives[i].name == name) return static_cast<uint16_t>(i);
    ADD_FAILURE() << "no native " << name;
    return 0;
  }
  VMValue call(std::string_view name, std::vector<VMValue> args) {
    NativeResult r = vm().call_native_by_idx(row(name), args);
    EXPECT_TRUE(r.has_value());
    return r.value_or(VMValue::nil());
  }

  std::unique_ptr<Runtime> rt;
};

// Random values: numbers from a few anchors so that equal numbers of other
// kinds meet often, and containers of them. The caller holds collection off
// while values are made and used from C++.
class Gen {
 public:
  Gen(VM& vm, uint64_t seed) : vm_(vm), rng_(seed) {}

  uint64_t pick(uint64_t n) { return rng_() % n; }

  int64_t anchor_int() {
    static constexpr int64_t kAnchors[] = {0, 1, -1, 3, kTwo53, -kTwo53, kTwo62, -kTwo62, kMax, kMin};
    const int64_t a = kAnchors[pick(std::size(kAnchors))];
    const int64_t d = static_cast<int64_t>(pick(5)) - 2;
    if ((a == kMax && d > 0) || (a == kMin && d < 0)) return a;
    return a + d;
  }
  VMValue number() {
    const int64_t n = anchor_int();
    switch (pick(9)) {
      case 0:
      case 1:
      case 2: return VMValue::integer(n);
      case 3: return VMValue::floating(static_cast<double>(n));
      case 4: return VMValue::ratio(n, 1);
      case 5: {
        // Odd over 2: no Int, but beyond 2^53 its float view is one.
        const int64_t p = (n / 2) * 2 + 1;
        return VMValue::ratio(p, 2);
      }
      case 6: return VMValue::floating(pick(2) ? -0.0 : std::numeric_limits<double>::quiet_NaN());
      case 7: return VMValue::floating(pick(2) ? 9223372036854775808.0 : -9223372036854775808.0);
      default: return VMValue::floating(static_cast<double>(n) + (pick(2) ? 0.5 : 0.0));
    }
  }
  // A number of the view of 2^62 (the Float, Ints and N/1 near it that
  // round to it), where the numbers that equal one another across kinds
  // crowd into one place of a trie.
  VMValue one_view() {
    const int64_t n = kTwo62 + static_cast<int64_t>(pick(7)) - 3;
    switch (pick(4)) {
      case 0: return VMValue::floating(static_cast<double>(kTwo62));
      case 1: return VMValue::ratio(n, 1);
      default: return VMValue::integer(n);
    }
  }
  VMValue scalar() {
    switch (pick(6)) {
      case 0: return VMValue::keyword(vm_.interner.intern(pick(2) ? "a" : "b"));
      case 1: return VMValue::nil();
      default: return number();
    }
  }
  VMValue value(int depth) {
    if (depth == 0 || pick(3) != 0) return pick(8) == 0 ? vm_.alloc_string(pick(2) ? "x" : "y") : scalar();
    const size_t n = pick(4);
    switch (pick(4)) {
      case 0:
      case 1: {
        VVec items;
        for (size_t i = 0; i < n; ++i) items.push_back_inplace(value(depth - 1));
        return vm_.make_seq(std::move(items), pick(2) ? SeqKind::Vector : SeqKind::List);
      }
      case 2: {
        std::vector<VMValue> xs;
        for (size_t i = 0; i < n; ++i) xs.push_back(value(depth - 1));
        return set_of(xs);
      }
      default: {
        std::vector<std::pair<VMValue, VMValue>> es;
        for (size_t i = 0; i < n; ++i) es.emplace_back(value(depth - 1), value(depth - 1));
        return map_of(es);
      }
    }
  }

  // A value equal to v by the language's equality where one of another kind
  // or another object is at hand (for a Float near 2^63 sometimes only an
  // Int that rounds to it), or v itself.
  VMValue twin(VMValue v) {
    if (v.is_int()) return pick(2) ? VMValue::floating(static_cast<double>(v.i())) : VMValue::ratio(v.i(), 1);
    if (v.is_ratio() && v.denom() == 1) return VMValue::integer(v.numer());
    if (v.is_ratio()) return VMValue::floating(*v.as_float());
    if (v.is_float()) {
      const double f = v.f();
      if (f != std::trunc(f) || !(std::fabs(f) < 9223372036854775808.0)) return v;
      const auto i = static_cast<int64_t>(f);
      // Ints on either side that round to the same double.
      const int64_t j = i + (static_cast<int64_t>(pick(3)) - 1);
      return static_cast<double>(j) == f ? VMValue::integer(j) : VMValue::integer(i);
    }
    if (!v.is_heap()) return v;
    const HeapObject* o = vm_.heap.get(v.key());
    if (!o) return v;
    if (auto* s = std::get_if<SeqData>(o)) {
      VVec items;
      for (const VMValue& x : s->data) items.push_back_inplace(pick(2) ? twin(x) : x);
      return vm_.make_seq(std::move(items), pick(2) ? SeqKind::Vector : SeqKind::List);
    }
    if (auto* s = std::get_if<SetObj>(o)) {
      std::vector<VMValue> xs;
      for (const VMValue& x : s->set) xs.push_back(pick(2) ? twin(x) : x);
      return set_of(xs);
    }
    if (auto* m = std::get_if<MapObj>(o)) {
      std::vector<std::pair<VMValue, VMValue>> es;
      for (const auto& [k, x] : m->map) es.emplace_back(pick(2) ? twin(k) : k, pick(2) ? twin(x) : x);
      return map_of(es);
    }
    if (auto* s = std::get_if<StringObj>(o)) return vm_.alloc_string(s->text);
    return v;
  }

  VMValue set_of(const std::vector<VMValue>& xs) {
    VSet s = vm_.heap.empty_set();
    for (const VMValue& x : xs) s.insert_inplace(vm_.canonicalize_key(x));
    return VMValue::heap(vm_.alloc(SetObj{s}));
  }
  VMValue map_of(const std::vector<std::pair<VMValue, VMValue>>& es) {
    VMap m = vm_.heap.empty_map();
    for (const auto& [k, x] : es) m = vm_.map_insert(m, k, x);
    return VMValue::heap(vm_.alloc(MapObj{m}));
  }

 private:
  VM& vm_;
  std::mt19937_64 rng_;
};

std::vector<VMValue> members(const VM& vm, VMValue coll) {
  std::vector<VMValue> out;
  const HeapObject* o = vm.heap.get(coll.key());
  if (auto* s = std::get_if<SetObj>(o))
    for (const VMValue& x : s->set) out.push_back(x);
  if (auto* m = std::get_if<MapObj>(o))
    for (const auto& [k, x] : m->map) out.push_back(k);
  return out;
}

const uint64_t kSeeds[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};

// `contains?` and `get` on a set answer as a scan of its elements by the
// language's equality; on a map, as a scan of its keys for the canonical key.
TEST_F(Lookups, ContainsAndGetAgreeWithAScan) {
  Heap::NoGc hold(vm().heap);
  const VMValue missing = VMValue::keyword(vm().interner.intern("missing"));
  for (uint64_t seed : kSeeds) {
    Gen gen(vm(), seed);
    for (int round = 0; round < 40; ++round) {
      const size_t n = gen.pick(round % 3 == 0 ? 40 : 10);
      std::vector<VMValue> xs;
      std::vector<std::pair<VMValue, VMValue>> es;
      for (size_t i = 0; i < n; ++i) {
        xs.push_back(gen.value(2));
        es.emplace_back(xs.back(), VMValue::integer(static_cast<int64_t>(i)));
      }
      const VMValue set = gen.set_of(xs), map = gen.map_of(es);
      const std::vector<VMValue> elems = members(vm(), set), keys = members(vm(), map);
      for (int probe = 0; probe < 12; ++probe) {
        VMValue k = gen.pick(2) && !xs.empty() ? gen.twin(xs[gen.pick(xs.size())]) : gen.value(2);
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + pr(set) + " " +
                     pr(k));
        bool want = false;
        for (const VMValue& e : elems) want = want || eq(e, k);
        EXPECT_EQ(call("contains?", {set, k}).b(), want);
        const VMValue got = call("get", {set, k, missing});
        EXPECT_TRUE(same(got, want ? k : missing)) << pr(got);

        const VMValue canon = vm().canonicalize_key(k);
        const VMValue* stored = nullptr;
        for (const VMValue& key : keys)
          if (VMValueEq()(key, canon)) stored = &key;
        EXPECT_EQ(call("contains?", {map, k}).b(), stored != nullptr);
        const VMValue v = call("get", {map, k, missing});
        EXPECT_TRUE(same(v, stored ? *std::get<MapObj>(*vm().heap.get(map.key())).map.find(*stored) : missing));
      }
    }
  }
}

// `distinct` keeps a value when no value kept before equals it.
TEST_F(Lookups, DistinctAgreesWithAScan) {
  for (uint64_t seed : kSeeds) {
    std::vector<VMValue> want;
    {
      Heap::NoGc hold(vm().heap);
      Gen gen(vm(), seed);
      VVec xs;
      for (int i = 0; i < 150; ++i) {
        VMValue x = gen.pick(3) == 0 && !xs.empty() ? gen.twin(xs[gen.pick(xs.size())]) : gen.value(1);
        xs.push_back_inplace(x);
      }
      want = first_of_each(xs);
      rt->define("generated-xs", vm().make_seq(std::move(xs), SeqKind::Vector));
    }
    auto got = rt->eval_str("(distinct generated-xs)");
    ASSERT_TRUE(got.has_value()) << got.error().display();
    Heap::NoGc hold(vm().heap);
    const auto& kept = std::get<SeqData>(*vm().heap.get(got->key())).data;
    ASSERT_EQ(kept.size(), want.size()) << "seed " << seed;
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_TRUE(same(kept[i], want[i])) << "seed " << seed << " at " << i << ": " << pr(kept[i]) << " " << pr(want[i]);
  }
}

// `distinct` over mostly numbers, many of them equal across kinds, against
// the loop over a set it replaced and a scan: the same elements kept, in
// the same order.
TEST_F(Lookups, DistinctOfNumbersAgreesWithTheSetLoopAndAScan) {
  auto defined = rt->eval_str(
      "(defn set-distinct [coll] (let [v (vec coll) n (count v)]"
      "  (loop [i 0 seen #{} out []] (if (< i n)"
      "    (let [x (nth v i)] (if (contains? seen x) (recur (+ i 1) seen out) (recur (+ i 1) (conj seen x) (conj out x))))"
      "    out))))");
  ASSERT_TRUE(defined.has_value()) << defined.error().display();
  size_t kept_in_all = 0;
  for (uint64_t seed : kSeeds) {
    std::vector<VMValue> want;
    {
      Heap::NoGc hold(vm().heap);
      Gen gen(vm(), seed);
      VVec xs;
      for (int i = 0; i < 1500; ++i) {
        VMValue x = gen.pick(3) == 0 && !xs.empty() ? gen.twin(xs[gen.pick(xs.size())])
                                                     : (gen.pick(10) == 0 ? gen.value(1) : gen.number());
        xs.push_back_inplace(x);
      }
      want = first_of_each(xs);
      rt->define("generated-xs", vm().make_seq(std::move(xs), SeqKind::Vector));
    }
    auto got = rt->eval_str("[(distinct generated-xs) (set-distinct generated-xs)]");
    ASSERT_TRUE(got.has_value()) << got.error().display();
    Heap::NoGc hold(vm().heap);
    const VVec& both = std::get<SeqData>(*vm().heap.get(got->key())).data;
    for (const VMValue& result : {both[0], both[1]}) {
      const VVec& kept = std::get<SeqData>(*vm().heap.get(result.key())).data;
      ASSERT_EQ(kept.size(), want.size()) << "seed " << seed;
      for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(same(kept[i], want[i])) << "seed " << seed << " at " << i << ": " << pr(kept[i]) << " " << pr(want[i]);
    }
    kept_in_all += want.size();
  }
  // Enough kept that the index holds many numbers of one view.
  EXPECT_GT(kept_in_all, 1000u);
}

// A loop's own set, grown in place by conj and looked into by contains?,
// answers and ends as the same loop does with the set read elsewhere (which
// makes every conj copy): the same answers, the same elements.
TEST_F(Lookups, SetBuiltInPlaceAgreesWithThePersistentPath) {
  // The hits go to an atom: the loop's value is the set alone.
  auto defined = rt->eval_str(
      "(defn owned-uniq [xs hits] (loop [i 0 s #{}] (if (= i (count xs)) s"
      "  (let [x (nth xs i) y (nth xs (- (count xs) i 1))]"
      "    (if (contains? s x) (do (swap! hits conj i) (recur (+ i 1) s)) (recur (+ i 1) (conj s x y)))))))"
      "(defn persistent-uniq [xs hits] (loop [i 0 s #{}] (if (= i (count xs)) (identity s)"
      "  (let [x (nth xs i) y (nth xs (- (count xs) i 1))]"
      "    (if (contains? (identity s) x) (do (swap! hits conj i) (recur (+ i 1) s)) (recur (+ i 1) (conj s x y)))))))"
      "(defn both-uniq [xs] (let [a (atom []) b (atom [])] [(owned-uniq xs a) @a (persistent-uniq xs b) @b]))");
  ASSERT_TRUE(defined.has_value()) << defined.error().display();
  for (uint64_t seed : kSeeds) {
    {
      Heap::NoGc hold(vm().heap);
      Gen gen(vm(), seed);
      VVec xs;
      for (int i = 0; i < 300; ++i) {
        VMValue x = gen.pick(3) == 0 && !xs.empty() ? gen.twin(xs[gen.pick(xs.size())])
                                                     : (gen.pick(4) == 0 ? gen.value(1) : gen.number());
        xs.push_back_inplace(x);
      }
      rt->define("generated-xs", vm().make_seq(std::move(xs), SeqKind::Vector));
    }
    auto both = rt->eval_str("(both-uniq generated-xs)");
    ASSERT_TRUE(both.has_value()) << both.error().display();
    Heap::NoGc hold(vm().heap);
    const VVec& r = std::get<SeqData>(*vm().heap.get(both->key())).data;
    EXPECT_TRUE(eq(r[1], r[3])) << "seed " << seed << ": " << pr(r[1]) << " against " << pr(r[3]);
    // The same stored elements: each found in the other by VMValueEq but
    // those holding a NaN (each made canonical as a new object), as many on
    // either side.
    const VSet& s = std::get<SetObj>(*vm().heap.get(r[0].key())).set;
    const VSet& t = std::get<SetObj>(*vm().heap.get(r[2].key())).set;
    ASSERT_EQ(s.size(), t.size()) << "seed " << seed;
    auto unmatched = [&](const VSet& from, const VSet& in) {
      size_t n = 0;
      for (const VMValue& x : from) {
        if (in.contains(x)) continue;
        EXPECT_NE(pr(x).find("NaN"), std::string::npos) << "seed " << seed << ": " << pr(x);
        ++n;
      }
      return n;
    };
    EXPECT_EQ(unmatched(s, t), unmatched(t, s)) << "seed " << seed;
  }
}

// Whether every member of the left pairs with its own member of the right,
// edge(i, j) telling whether left i may pair with right j: the pairing is
// grown by trying an augmenting path from each left member in turn.
template <class Edge>
bool pair_one_to_one(size_t left, size_t right, Edge edge) {
  if (left != right) return false;
  std::vector<int> match(right, -1);
  std::vector<bool> seen;
  std::function<bool(size_t)> augment = [&](size_t i) {
    for (size_t j = 0; j < right; ++j) {
      if (seen[j] || !edge(i, j)) continue;
      seen[j] = true;
      if (match[j] < 0 || augment(static_cast<size_t>(match[j]))) {
        match[j] = static_cast<int>(i);
        return true;
      }
    }
    return false;
  };
  for (size_t i = 0; i < left; ++i) {
    seen.assign(right, false);
    if (!augment(i)) return false;
  }
  return true;
}

// Whether a and b (both sets, or both maps) pair their members one to one.
// Sets: every element of a with an equal element of b, members both hold
// no different from the others. Maps: a key both hold pairs with itself
// (its values must be equal), since a lookup by key keeps number kinds
// apart; the other entries by equal keys with equal values.
bool one_to_one(Lookups& t, VMValue a, VMValue b) {
  const HeapObject* x = t.vm().heap.get(a.key());
  const HeapObject* y = t.vm().heap.get(b.key());
  std::vector<std::pair<VMValue, VMValue>> left, right;
  if (auto* s = std::get_if<SetObj>(x)) {
    for (const VMValue& e : s->set) left.push_back({e, e});
    for (const VMValue& e : std::get<SetObj>(*y).set) right.push_back({e, e});
  } else {
    const VMap& m = std::get<MapObj>(*x).map;
    const VMap& n = std::get<MapObj>(*y).map;
    if (m.size() != n.size()) return false;
    for (const auto& [k, v] : m) {
      if (const VMValue* same = n.find(k)) {
        if (!t.eq(v, *same)) return false;
      } else {
        left.push_back({k, v});
      }
    }
    for (const auto& [k, v] : n)
      if (!m.contains(k)) right.push_back({k, v});
  }
  return pair_one_to_one(left.size(), right.size(), [&](size_t i, size_t j) {
    return t.eq(left[i].first, right[j].first) && t.eq(left[i].second, right[j].second);
  });
}

// Set and map equality against the one-to-one pairing, with scalar members
// (numbers of every kind), where the pairing is the rule.
TEST_F(Lookups, SetAndMapEqualityAgreeWithAOneToOnePairing) {
  Heap::NoGc hold(vm().heap);
  int equal = 0, unequal = 0;
  for (uint64_t seed : kSeeds) {
    Gen gen(vm(), seed);
    for (int round = 0; round < 150; ++round) {
      const size_t n = 1 + gen.pick(round % 4 == 0 ? 24 : 6);
      std::vector<VMValue> xs, ys;
      std::vector<std::pair<VMValue, VMValue>> es, fs;
      // Every third round, members of one view, which pair in step deep in
      // the tries.
      const bool crowded = round % 3 == 2;
      for (size_t i = 0; i < n; ++i) {
        const VMValue x = crowded ? gen.one_view() : gen.scalar();
        const VMValue v = VMValue::integer(static_cast<int64_t>(gen.pick(2)));
        xs.push_back(x);
        ys.push_back(crowded ? gen.one_view() : gen.pick(5) == 0 ? gen.scalar() : gen.twin(x));
        es.emplace_back(x, v);
        fs.emplace_back(ys.back(), gen.pick(6) == 0 ? VMValue::integer(1) : v);
      }
      const VMValue sets[] = {gen.set_of(xs), gen.set_of(ys)};
      const VMValue maps[] = {gen.map_of(es), gen.map_of(fs)};
      for (const VMValue* pair : {sets, maps}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + pr(pair[0]) +
                     " against " + pr(pair[1]));
        const bool want = one_to_one(*this, pair[0], pair[1]);
        EXPECT_EQ(eq(pair[0], pair[1]), want);
        EXPECT_EQ(eq(pair[1], pair[0]), want);
        (want ? equal : unequal)++;
      }
    }
  }
  // The data must exercise both outcomes.
  EXPECT_GT(equal, 300);
  EXPECT_GT(unequal, 300);
}

// The language's equality written plainly for numbers, sequences and sets of
// them: numbers by numeric_equals, sequences element by element, sets by a
// one-to-one pairing of all their members.
bool plain_equal(const VM& vm, VMValue a, VMValue b) {
  if (!a.is_heap() || !b.is_heap()) return a.tag() == b.tag() ? VMValueEq()(a, b) : numeric_equals(a, b);
  const HeapObject* x = vm.heap.get(a.key());
  const HeapObject* y = vm.heap.get(b.key());
  if (auto* s = std::get_if<SeqData>(x); s && std::holds_alternative<SeqData>(*y)) {
    const VVec& t = std::get<SeqData>(*y).data;
    if (s->data.size() != t.size()) return false;
    for (size_t i = 0; i < t.size(); ++i)
      if (!plain_equal(vm, s->data[i], t[i])) return false;
    return true;
  }
  if (auto* s = std::get_if<SetObj>(x); s && std::holds_alternative<SetObj>(*y)) {
    const std::vector<VMValue> l(s->set.begin(), s->set.end());
    const VSet& u = std::get<SetObj>(*y).set;
    const std::vector<VMValue> r(u.begin(), u.end());
    return pair_one_to_one(l.size(), r.size(), [&](size_t i, size_t j) { return plain_equal(vm, l[i], r[j]); });
  }
  return a.key() == b.key();
}

// Numbers about one double that others round to: the Float, Ints and N/1
// on either side that round to it or not, a half whose float view it is;
// about 0.1, the Float, 1/10 and the exact value of the Float's double.
// Equality among them is not transitive (2^53+1 = 2^53.0 = 2^53).
VMValue neighbour(Gen& gen, int around) {
  if (around == 2) {
    switch (gen.pick(3)) {
      case 0: return VMValue::floating(0.1);
      case 1: return VMValue::ratio(1, 10);
      default: return VMValue::ratio(3602879701896397, 36028797018963968);
    }
  }
  const int64_t base = around == 0 ? kTwo53 : kTwo62;
  const int64_t d = static_cast<int64_t>(gen.pick(5)) - 2;
  switch (gen.pick(6)) {
    case 0:
    case 1: return VMValue::floating(static_cast<double>(base));
    case 2: return VMValue::ratio(base + d, 1);
    case 3: return VMValue::ratio(2 * (base / 2 + d) + 1, 2);
    default: return VMValue::integer(base + d);
  }
}

// Set equality where members equal one another across kinds without being
// equal to each other's partners, the sets holding some members both: at
// the top, as members of sets and inside vectors, against the plain
// equality; and contains? and distinct of sets holding such sets.
TEST_F(Lookups, SetEqualityPairsNonTransitiveNeighboursOneToOne) {
  int equal = 0, unequal = 0, nested_equal = 0;
  for (uint64_t seed : kSeeds) {
    std::vector<bool> wants;
    {
      Heap::NoGc hold(vm().heap);
      Gen gen(vm(), seed);
      VVec pairs;
      for (int round = 0; round < 300; ++round) {
        const int around = static_cast<int>(gen.pick(3));
        const int depth = round % 3;
        // A number, a vector of one or two, or a set of one to three (of
        // numbers, or at depth 2 of sets).
        std::function<VMValue(int)> draw = [&](int d) -> VMValue {
          if (d == 0) return neighbour(gen, around);
          std::vector<VMValue> xs(1 + gen.pick(d == 1 ? 3 : 2));
          for (VMValue& x : xs) x = draw(d - 1);
          if (d == 2 || gen.pick(2)) return gen.set_of(xs);
          VVec items;
          for (const VMValue& x : xs) items.push_back_inplace(x);
          return vm().make_seq(std::move(items), SeqKind::Vector);
        };
        std::vector<VMValue> xs(1 + gen.pick(4)), ys;
        for (VMValue& x : xs) x = draw(depth);
        for (const VMValue& x : xs) ys.push_back(gen.pick(2) ? x : draw(depth));
        const VMValue a = gen.set_of(xs), b = gen.set_of(ys);
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + pr(a) +
                     " against " + pr(b));
        const bool want = plain_equal(vm(), a, b);
        EXPECT_EQ(eq(a, b), want);
        EXPECT_EQ(eq(b, a), want);
        VVec va, vb;
        va.push_back_inplace(a);
        vb.push_back_inplace(b);
        const VMValue in_a = vm().make_seq(std::move(va), SeqKind::Vector);
        const VMValue in_b = vm().make_seq(std::move(vb), SeqKind::Vector);
        EXPECT_EQ(eq(in_a, in_b), want);
        EXPECT_EQ(call("contains?", {gen.set_of({in_a}), in_b}).b(), want);
        VVec both;
        both.push_back_inplace(a);
        both.push_back_inplace(b);
        pairs.push_back_inplace(vm().make_seq(std::move(both), SeqKind::Vector));
        wants.push_back(want);
        (want ? equal : unequal)++;
        nested_equal += want && depth > 0 && !VMValueEq()(a, b);
      }
      rt->define("generated-pairs", vm().make_seq(std::move(pairs), SeqKind::Vector));
    }
    auto got = rt->eval_str("(mapv (fn [p] (count (distinct p))) generated-pairs)");
    ASSERT_TRUE(got.has_value()) << got.error().display();
    Heap::NoGc hold(vm().heap);
    const VVec& counts = std::get<SeqData>(*vm().heap.get(got->key())).data;
    ASSERT_EQ(counts.size(), wants.size());
    for (size_t i = 0; i < wants.size(); ++i)
      EXPECT_EQ(counts[i].i(), wants[i] ? 1 : 2) << "seed " << seed << " pair " << i;
  }
  // Both outcomes, and equal sets of sets and vectors that differ.
  EXPECT_GT(equal, 300);
  EXPECT_GT(unequal, 300);
  EXPECT_GT(nested_equal, 100);
}

// `=` answers alike with its arguments swapped, on nested values and their
// twins.
TEST_F(Lookups, EqualityIsSymmetric) {
  Heap::NoGc hold(vm().heap);
  int equal = 0;
  for (uint64_t seed : kSeeds) {
    Gen gen(vm(), seed);
    for (int round = 0; round < 400; ++round) {
      const VMValue a = gen.value(3);
      const VMValue b = gen.pick(4) == 0 ? gen.value(3) : gen.twin(a);
      const bool ab = eq(a, b);
      EXPECT_EQ(ab, eq(b, a)) << "seed " << seed << " round " << round << ": " << pr(a) << " against " << pr(b);
      equal += ab;
    }
  }
  EXPECT_GT(equal, 1000);
}

}  // namespace
}  // namespace qv

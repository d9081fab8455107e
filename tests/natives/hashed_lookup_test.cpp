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
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "natives/printer.hpp"
#include "runtime/runtime.hpp"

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

// Whether a and b (both sets, or both maps) pair their members one to one:
// a member both hold pairs with itself (in a map, its values must be equal);
// the others by some one-to-one pairing of equal members (equal keys with
// equal values), found by trying the augmenting paths of every member.
class Pairing {
 public:
  Pairing(Lookups& t, VMValue a, VMValue b) : t_(t) {
    const HeapObject* x = t.vm().heap.get(a.key());
    const HeapObject* y = t.vm().heap.get(b.key());
    if (auto* s = std::get_if<SetObj>(x)) {
      const VSet& u = std::get<SetObj>(*y).set;
      ok_ = s->set.size() == u.size();
      for (const VMValue& e : s->set)
        if (!u.contains(e)) left_.push_back({e, e});
      for (const VMValue& e : u)
        if (!s->set.contains(e)) right_.push_back({e, e});
    } else {
      const VMap& m = std::get<MapObj>(*x).map;
      const VMap& n = std::get<MapObj>(*y).map;
      ok_ = m.size() == n.size();
      for (const auto& [k, v] : m) {
        if (const VMValue* same = n.find(k)) ok_ = ok_ && t.eq(v, *same);
        else left_.push_back({k, v});
      }
      for (const auto& [k, v] : n)
        if (!m.contains(k)) right_.push_back({k, v});
    }
  }

  bool equal() {
    if (!ok_ || left_.size() != right_.size()) return false;
    match_.assign(right_.size(), -1);
    for (size_t i = 0; i < left_.size(); ++i) {
      seen_.assign(right_.size(), false);
      if (!augment(i)) return false;
    }
    return true;
  }

 private:
  bool edge(size_t i, size_t j) {
    return t_.eq(left_[i].first, right_[j].first) && t_.eq(left_[i].second, right_[j].second);
  }
  bool augment(size_t i) {
    for (size_t j = 0; j < right_.size(); ++j) {
      if (seen_[j] || !edge(i, j)) continue;
      seen_[j] = true;
      if (match_[j] < 0 || augment(static_cast<size_t>(match_[j]))) {
        match_[j] = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  Lookups& t_;
  bool ok_ = true;
  std::vector<std::pair<VMValue, VMValue>> left_, right_;
  std::vector<int> match_;
  std::vector<bool> seen_;
};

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
        const bool want = Pairing(*this, pair[0], pair[1]).equal();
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

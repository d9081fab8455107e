#include "base/pvector.hpp"
#include "base/stop_at_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qv {
namespace {

// An element with a non-trivial copy and destructor. Every live element holds
// the fixture's token, so token.use_count() - 1 counts live elements: a leak
// or a double destruction shows up as a wrong count (and under ASan as an error).
struct Elem {
  int v;
  std::shared_ptr<int> token;
};

using Vec = PVector<Elem>;
using Model = std::vector<int>;

static_assert(std::forward_iterator<Vec::const_iterator>);

::testing::AssertionResult Same(const Vec& v, const Model& m) {
  if (!v.structure_ok()) return ::testing::AssertionFailure() << "broken structure";
  if (v.size() != m.size() || v.empty() != m.empty())
    return ::testing::AssertionFailure() << "size " << v.size() << ", expected " << m.size();
  size_t i = 0;
  for (const Elem& e : v) {
    if (i >= m.size() || e.v != m[i])
      return ::testing::AssertionFailure() << "iteration differs at " << i;
    ++i;
  }
  if (i != m.size()) return ::testing::AssertionFailure() << "iteration stopped at " << i;
  for (i = 0; i < m.size(); ++i)
    if (v[i].v != m[i] || v.get(i) != &v[i])
      return ::testing::AssertionFailure() << "index " << i << " differs";
  if (v.get(m.size()) != nullptr) return ::testing::AssertionFailure() << "get past the end";
  if (!m.empty() && (v.front().v != m.front() || v.back().v != m.back()))
    return ::testing::AssertionFailure() << "front or back differs";
  return ::testing::AssertionSuccess();
}

Model Range(int from, size_t n) {
  Model m(n);
  std::iota(m.begin(), m.end(), from);
  return m;
}

Model Cat(Model a, const Model& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PVectorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(token_.use_count(), 1) << "elements leaked or destroyed twice";
  }
  Elem E(int v) { return Elem{v, token_}; }
  Vec FromModel(const Model& m) {
    std::vector<Elem> es;
    for (int x : m) es.push_back(E(x));
    return Vec::from_range(es.begin(), es.end());
  }

  // The ways a vector of n elements (values from..from+n-1) gets built;
  // each leaves a different mix of head, tree and tail.
  enum class Build { Back, Front, Range, Mixed, Sliced, Concat };
  static constexpr Build kBuilds[] = {Build::Back,  Build::Front,  Build::Range,
                                      Build::Mixed, Build::Sliced, Build::Concat};
  Vec Make(Build how, int from, size_t n) {
    Vec v;
    int to = from + static_cast<int>(n);
    switch (how) {
      case Build::Back:
        for (int x = from; x < to; ++x) v.push_back_inplace(E(x));
        return v;
      case Build::Front:
        for (int x = to; x > from; --x) v.push_front_inplace(E(x - 1));
        return v;
      case Build::Range: return FromModel(Range(from, n));
      case Build::Mixed: {  // middle outwards, alternating ends
        int mid = from + static_cast<int>(n / 2);
        v.push_back_inplace(E(mid));
        for (int lo = mid - 1, hi = mid + 1; lo >= from || hi < to; --lo, ++hi) {
          if (lo >= from) v.push_front_inplace(E(lo));
          if (hi < to) v.push_back_inplace(E(hi));
        }
        return n == 0 ? Vec() : v;
      }
      case Build::Sliced:  // cut out of a larger front-built vector
        return Make(Build::Front, from - 45, n + 45 + 77).drop(45).take(n);
      case Build::Concat:
        return Make(Build::Back, from, n / 3).concat(Make(Build::Front, from + int(n / 3), n - n / 3));
    }
    return v;
  }

 private:
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

// Sizes around leaf and node boundaries.
const size_t kEdgeSizes[] = {0, 1, 2, 31, 32, 33, 63, 64, 65, 96, 97, 1023, 1024, 1025, 1056,
                             1057, 2080, 32 * 1024 + 31, 32 * 1024 + 33};

TEST_F(PVectorTest, EdgeSizesEveryBuild) {
  for (Build how : kBuilds)
    for (size_t n : kEdgeSizes) {
      Vec v = Make(how, 0, n);
      EXPECT_TRUE(Same(v, Range(0, n))) << "build " << int(how) << " n=" << n;
    }
}

TEST_F(PVectorTest, TakeDropSplitAtBoundaries) {
  for (Build how : kBuilds)
    for (size_t n : kEdgeSizes) {
      Vec v = Make(how, 0, n);
      Model m = Range(0, n);
      // Cuts near 32 * 1024 leave thin paths on both sides of a tall tree.
      std::vector<size_t> cuts = {0, 1, 31, 32, 33, 64, 1024, 1025, 32 * 1024 - 40, 32 * 1024 + 40,
                                  n / 2, n + 5};
      if (n > 0) cuts.insert(cuts.end(), {n - 1, n - 32, n - 33});
      if (n == 65 || n == 1057) {
        cuts.resize(n + 1);
        std::iota(cuts.begin(), cuts.end(), 0);
      }
      for (size_t c : cuts) {
        size_t k = std::min(c, n);
        auto [l, r] = v.split(c);
        ASSERT_TRUE(Same(l, Model(m.begin(), m.begin() + k))) << int(how) << " n=" << n << " c=" << c;
        ASSERT_TRUE(Same(r, Model(m.begin() + k, m.end()))) << int(how) << " n=" << n << " c=" << c;
        if (cuts.size() < 100 || c % 8 == 0) {
          ASSERT_TRUE(Same(l.concat(r), m)) << int(how) << " n=" << n << " c=" << c;
        }
      }
      ASSERT_TRUE(Same(v, m));
    }
}

TEST_F(PVectorTest, ConcatOfManySizes) {
  const size_t sizes[] = {0, 1, 5, 31, 32, 33, 64, 100, 1024, 1025, 5000, 40000};
  for (Build lb : {Build::Back, Build::Sliced})
    for (Build rb : {Build::Front, Build::Mixed})
      for (size_t a : sizes)
        for (size_t b : sizes) {
          Vec l = Make(lb, 0, a), r = Make(rb, int(a), b);
          EXPECT_TRUE(Same(l.concat(r), Range(0, a + b))) << a << " + " << b;
          EXPECT_TRUE(Same(l, Range(0, a)));
          EXPECT_TRUE(Same(r, Range(int(a), b)));
        }
}

// Many concatenations of slices: the seam repacking has to keep the tree
// shallow and dense (structure_ok checks the height bound).
TEST_F(PVectorTest, RepeatedSliceAndConcatStaysBalanced) {
  std::mt19937 rng(7);
  Vec v = Make(Build::Range, 0, 3000);
  Model m = Range(0, 3000);
  for (int round = 0; round < 400; ++round) {
    size_t a = rng() % (m.size() + 1), b = rng() % (m.size() + 1);
    Vec piece = v.drop(a).take(rng() % 200 + 1);
    Model mp(m.begin() + a, m.begin() + std::min(m.size(), a + piece.size()));
    v = v.take(b).concat(piece).concat(v.drop(b));
    m = Cat(Cat(Model(m.begin(), m.begin() + b), mp), Model(m.begin() + b, m.end()));
    if (m.size() > 60000) {
      v = v.drop(30000);
      m.erase(m.begin(), m.begin() + 30000);
    }
    ASSERT_TRUE(Same(v, m)) << "round " << round;
  }
  // Folding many mid-sized vectors together.
  Vec all;
  Model mall;
  for (int i = 0; i < 1500; ++i) {
    size_t n = 33 + rng() % 60;
    all = (i % 2 ? all.concat(Make(Build::Mixed, i * 100, n)) : Make(Build::Mixed, i * 100, n).concat(all));
    mall = i % 2 ? Cat(mall, Range(i * 100, n)) : Cat(Range(i * 100, n), mall);
  }
  EXPECT_TRUE(Same(all, mall));
}

// Random operation sequences over a pool of versions, checked against
// std::vector. Results overwrite random pool slots, so old versions stay
// around and are re-checked while derived versions change (in place too).
TEST_F(PVectorTest, RandomOperationsMatchModel) {
  struct Entry {
    Vec v;
    Model m;
  };
  std::mt19937 rng(12345);
  auto pick = [&](size_t n) -> size_t {  // an index in [0, n], often near an end or a leaf boundary
    if (n == 0) return 0;
    if (rng() % 3 == 0) return rng() % 2 ? rng() % std::min<size_t>(n + 1, 100) : n - rng() % std::min<size_t>(n + 1, 100);
    if (rng() % 2) return rng() % (n + 1);
    size_t b = (rng() % (n / 32 + 1)) * 32;
    return std::min(n, b + rng() % 3 - (b > 0 ? 1 : 0));
  };
  std::vector<Entry> pool;
  int next = 0;
  for (size_t n : {0, 40, 1100, 5000, 9000, 15000, 20000, 33 * 32 * 32}) {
    Build how = kBuilds[pool.size() % std::size(kBuilds)];
    pool.push_back(Entry{Make(how, next, n), Range(next, n)});
    next += int(n);
  }
  for (int step = 0; step < 2500; ++step) {
    Entry& e = pool[rng() % pool.size()];
    const Entry& o = pool[rng() % pool.size()];
    // Half the time r takes e's value (its nodes may then be unshared, so the
    // in-place forms really change them); otherwise r shares all of e's nodes.
    bool moved = rng() % 2;
    Entry r = moved ? std::move(e) : e;
    size_t n = r.m.size();
    int k = rng() % 4 == 0 ? int(rng() % 3000) : int(rng() % 70);
    switch (rng() % 13) {  // 11 and 12: concat and from_range again
      case 0:
        r.v = r.v.push_back(E(next));
        r.m.push_back(next++);
        break;
      case 1:
        r.v = r.v.push_front(E(next));
        r.m.insert(r.m.begin(), next++);
        break;
      case 2:
        for (int j = 0; j < k; ++j, ++next) {
          r.v.push_back_inplace(E(next));
          r.m.push_back(next);
        }
        break;
      case 3:
        for (int j = 0; j < k; ++j, ++next) {
          r.v.push_front_inplace(E(next));
          r.m.insert(r.m.begin(), next);
        }
        break;
      case 4:
        if (n == 0) break;
        for (int j = 0; j < k; ++j, ++next) {
          size_t i = rng() % n;
          if (j % 2) r.v.set_inplace(i, E(next));
          else r.v = r.v.set(i, E(next));
          r.m[i] = next;
        }
        break;
      case 5: {
        size_t c = pick(n) + rng() % 2;
        r.v = r.v.take(c);
        r.m.resize(std::min(c, n));
        break;
      }
      case 6: {
        size_t c = pick(n) + rng() % 2;
        r.v = r.v.drop(c);
        r.m.erase(r.m.begin(), r.m.begin() + std::min(c, n));
        break;
      }
      case 7: {
        size_t c = pick(n);
        auto [a, b] = r.v.split(c);
        Model ma(r.m.begin(), r.m.begin() + c), mb(r.m.begin() + c, r.m.end());
        pool[rng() % pool.size()] = Entry{b, mb};
        r = Entry{a, ma};
        break;
      }
      case 8:
      case 11:
        if (n + o.m.size() > 50000) break;
        r = Entry{r.v.concat(o.v), Cat(r.m, o.m)};
        break;
      case 9:
        if (n == 0) break;
        r.v = r.v.pop_back();
        r.m.pop_back();
        break;
      case 10:
      case 12:
        r.v = FromModel(r.m);
        break;
    }
    if (r.m.size() > 40000) {
      r.v = r.v.drop(20000);
      r.m.erase(r.m.begin(), r.m.begin() + 20000);
    }
    ASSERT_TRUE(Same(r.v, r.m)) << "step " << step;
    if (moved || rng() % 2) e = std::move(r);
    else pool[rng() % pool.size()] = std::move(r);
    if (step % 50 == 0) {
      for (const Entry& x : pool) ASSERT_TRUE(Same(x.v, x.m)) << "old version, step " << step;
    }
  }
  for (const Entry& x : pool) EXPECT_TRUE(Same(x.v, x.m));
}

// Every size around the one-leaf limit (32 elements) and the leaf
// capacities (1, 2, 4, ... 32), built every way, then cut, joined and pushed
// onto; the receiver must stay as it was.
TEST_F(PVectorTest, SmallSizesEveryBuildAndOperation) {
  for (Build how : kBuilds)
    for (size_t n = 0; n <= 70; ++n) {
      Vec v = Make(how, 0, n);
      Model m = Range(0, n);
      ASSERT_TRUE(Same(v, m)) << int(how) << " n=" << n;
      for (size_t k = 0; k <= n; k += n > 40 ? 3 : 1) {
        ASSERT_TRUE(Same(v.take(k), Model(m.begin(), m.begin() + k))) << n << " take " << k;
        ASSERT_TRUE(Same(v.drop(k), Model(m.begin() + k, m.end()))) << n << " drop " << k;
      }
      ASSERT_TRUE(Same(v.push_back(E(-1)), Cat(m, {-1}))) << n;
      ASSERT_TRUE(Same(v.push_front(E(-1)), Cat({-1}, m))) << n;
      for (size_t k : {0, 1, 5, 31, 32, 33}) {
        Vec r = Make(Build::Front, int(n), k);
        ASSERT_TRUE(Same(v.concat(r), Range(0, n + k))) << n << " + " << k;
        ASSERT_TRUE(Same(r.concat(v), Cat(Range(int(n), k), m))) << k << " + " << n;
      }
      if (n > 0) {
        Vec s = v;
        s.set_inplace(n - 1, E(-1));
        s.set_inplace(0, E(-2));
        Model ms = m;
        ms[n - 1] = -1;
        ms[0] = -2;
        ASSERT_TRUE(Same(s, ms)) << n;
      }
      ASSERT_TRUE(Same(v, m)) << int(how) << " n=" << n << " changed";
    }
}

// In-place pushes on an unshared vector grow its leaf geometrically: the
// elements move to a larger buffer only as the size passes 1, 2, 4, 8 and
// 16; a full leaf of 32 goes into the tree as it is.
TEST_F(PVectorTest, InPlaceGrowthIsGeometric) {
  for (bool back : {true, false}) {
    Vec v;
    std::vector<size_t> moved_at;
    const Elem* first = nullptr;  // where the element pushed first is
    for (int x = 0; x < 200; ++x) {
      if (back) v.push_back_inplace(E(x));
      else v.push_front_inplace(E(x));
      const Elem* now = back ? &v[0] : &v[v.size() - 1];
      if (first && now != first) moved_at.push_back(v.size());
      first = now;
    }
    EXPECT_EQ(moved_at, (std::vector<size_t>{2, 3, 5, 9, 17})) << (back ? "back" : "front");
    EXPECT_TRUE(v.structure_ok());
  }
  // Pushes alternating between the ends keep room at both ends of the leaf.
  Vec v;
  Model m;
  for (int x = 0; x < 40; ++x) {
    if (x % 2) {
      v.push_front_inplace(E(x));
      m.insert(m.begin(), x);
    } else {
      v.push_back_inplace(E(x));
      m.push_back(x);
    }
    ASSERT_TRUE(Same(v, m)) << x;
  }
}

// A push at the back onto a tail that another vector shares fills the leaf
// in place when the leaf ends where that vector ends and has room; a second
// push onto the same source then copies. A push at the front copies a shared
// leaf into one of exactly the size needed. The source's elements stay where
// they were.
TEST_F(PVectorTest, PushOnSharedLeaf) {
  for (size_t n : {1, 4, 5, 31, 32, 33, 40, 100}) {
    Vec v = Make(Build::Back, 0, n);
    Model m = Range(0, n);
    const Elem* first = &v[0];
    const Elem* last = &v[n - 1];
    Vec back = v, front = v;
    back.push_back_inplace(E(-1));
    front.push_front_inplace(E(-2));
    ASSERT_TRUE(Same(v, m)) << n;
    EXPECT_EQ(&v[0], first);
    EXPECT_EQ(&v[n - 1], last);
    ASSERT_TRUE(Same(back, Cat(m, {-1})));
    ASSERT_TRUE(Same(front, Cat({-2}, m)));
    // A full leaf goes into the tree, shared; five elements sit in a leaf
    // of eight, which the push fills in place.
    if (n % 32 == 0 || n == 5) {
      EXPECT_EQ(&back[n - 1], last) << n;
    }
    EXPECT_EQ(&front[1] != first, n < 32) << n;
    Vec other = v;
    other.push_back_inplace(E(-3));
    EXPECT_NE(&other[n], &back[n]) << n;
    ASSERT_TRUE(Same(other, Cat(m, {-3})));
    ASSERT_TRUE(Same(back, Cat(m, {-1})));
    ASSERT_TRUE(Same(v, m)) << n;
  }
}

// Vectors pushed to from one source stay apart, and every operation on the
// source, whose tail leaf may now hold their elements past its own, sees
// only its own elements.
TEST_F(PVectorTest, PushesFromOneSourceStayApart) {
  for (Build how : kBuilds)
    for (size_t n : {0, 1, 2, 5, 31, 32, 33, 40, 100, 1057}) {
      SCOPED_TRACE(::testing::Message() << "build " << int(how) << " n=" << n);
      Vec v = Make(how, 0, n);
      Model m = Range(0, n);
      Vec a = v, b = v;
      a.push_back_inplace(E(-1));
      b.push_back_inplace(E(-2));
      a.push_back_inplace(E(-3));
      ASSERT_TRUE(Same(a, Cat(m, {-1, -3})));
      ASSERT_TRUE(Same(b, Cat(m, {-2})));
      ASSERT_TRUE(Same(v, m));
      EXPECT_TRUE(Same(v.push_back(E(-4)), Cat(m, {-4})));
      EXPECT_TRUE(Same(v.push_front(E(-5)), Cat({-5}, m)));
      EXPECT_TRUE(Same(v.concat(v), Cat(m, m)));
      EXPECT_TRUE(Same(v.concat(a), Cat(m, Cat(m, {-1, -3}))));
      EXPECT_TRUE(Same(b.concat(v), Cat(Cat(m, {-2}), m)));
      if (n == 0) continue;
      Model set = m;
      set[n - 1] = -6;
      EXPECT_TRUE(Same(v.set(n - 1, E(-6)), set));
      EXPECT_TRUE(Same(v.take(n / 2), Model(m.begin(), m.begin() + n / 2)));
      EXPECT_TRUE(Same(v.drop(n / 2), Model(m.begin() + n / 2, m.end())));
      EXPECT_TRUE(Same(v.pop_back().push_back(E(-7)), Cat(Model(m.begin(), m.end() - 1), {-7})));
      ASSERT_TRUE(Same(a, Cat(m, {-1, -3})));
      ASSERT_TRUE(Same(v, m));
    }
}

// from_range sizes the last leaf (all of a vector of up to 32 elements) to
// its elements, with single-pass iterators too, so that the first in-place
// push moves them; elements in full leaves stay where they are.
TEST_F(PVectorTest, FromRangeLeavesAreExactlyFull) {
  for (size_t n : {1, 2, 3, 5, 17, 31, 32, 33, 40, 100}) {
    Vec v = FromModel(Range(0, n));
    const Elem* first = &v[0];
    const Elem* last = &v[n - 1];
    v.push_back_inplace(E(-1));
    ASSERT_TRUE(Same(v, Cat(Range(0, n), {-1})));
    EXPECT_EQ(&v[n - 1] != last, n % 32 != 0) << n;
    if (n > 32) {
      EXPECT_EQ(&v[0], first) << n;
    }

    std::istringstream in;
    for (size_t i = 0; i < n; ++i) in.str(in.str() + std::to_string(i) + " ");
    PVector<int> w =
        PVector<int>::from_range(std::istream_iterator<int>(in), std::istream_iterator<int>());
    ASSERT_TRUE(w.structure_ok());
    ASSERT_EQ(w.size(), n);
    const int* wlast = &w[n - 1];
    w.push_back_inplace(-1);
    EXPECT_EQ(&w[n - 1] != wlast, n % 32 != 0) << n;
    EXPECT_EQ(w[n - 1], int(n - 1));
    EXPECT_EQ(w.back(), -1);
  }
}

using testing::StopAt;

// A build with a budget pays for every element, a leaf at a time; stopped,
// it ends part-way with a sound vector of the first elements.
TEST(PVectorBudget, AStoppedBuildEndsPartWayWithTheFirstElements) {
  std::vector<int> xs(10000);
  std::iota(xs.begin(), xs.end(), 0);
  StopAt unlimited(SIZE_MAX);
  PVector<int> whole = PVector<int>::from_range(xs.begin(), xs.end(), &unlimited);
  ASSERT_EQ(whole.size(), xs.size());
  EXPECT_FALSE(unlimited.stopped());
  EXPECT_GE(unlimited.payments, xs.size() / 32);
  for (size_t stop : {size_t{1}, size_t{2}, size_t{100}, (xs.size() + 31) / 32}) {
    StopAt budget(stop);
    PVector<int> part = PVector<int>::from_range(xs.begin(), xs.end(), &budget);
    EXPECT_TRUE(budget.stopped()) << stop;
    EXPECT_LT(part.size(), xs.size()) << stop;
    ASSERT_TRUE(part.structure_ok()) << stop;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), xs.begin())) << stop;
  }
}

// One-byte and over-aligned elements: buffers are sized and aligned for them.
TEST(PVectorLayoutTest, SmallAndOverAlignedElements) {
  struct alignas(32) Wide {
    int64_t v;
  };
  static_assert(sizeof(PVector<Wide>) <= 3 * sizeof(void*));  // two pointers and a count
  PVector<char> c;
  PVector<Wide> w;
  for (int i = 0; i < 300; ++i) {
    c.push_back_inplace(static_cast<char>(i % 100));
    w.push_front_inplace(Wide{i});
  }
  PVector<Wide> mixed = w.drop(7).take(40).concat(w.take(3)).push_back(Wide{-1});
  for (const PVector<Wide>* x : {&w, &mixed}) {
    ASSERT_TRUE(x->structure_ok());
    for (const Wide& e : *x) EXPECT_EQ(reinterpret_cast<uintptr_t>(&e) % alignof(Wide), 0u);
  }
  EXPECT_EQ(mixed.size(), 44u);
  EXPECT_EQ(mixed[0].v, 292);
  EXPECT_EQ(mixed[40].v, 299);
  EXPECT_EQ(mixed.back().v, -1);
  ASSERT_TRUE(c.structure_ok());
  for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(c[i], static_cast<char>(i % 100));
  PVector<char> cs = c.take(5).concat(c.drop(298));
  EXPECT_EQ(std::string(cs.begin(), cs.end()), std::string({0, 1, 2, 3, 4, 98, 99}));
}

TEST_F(PVectorTest, InPlaceOnUnsharedVectorKeepsStorage) {
  for (Build how : {Build::Back, Build::Front, Build::Range}) {
    Vec v = Make(how, 0, 2000);
    const Elem* first = &v[0];
    const Elem* mid = &v[1000];
    for (int x = 2000; x < 6000; ++x) v.push_back_inplace(E(x));
    for (int x = -1; x >= -100; --x) v.push_front_inplace(E(x));
    v.set_inplace(100 + 1000, E(7));
    EXPECT_EQ(&v[100], first) << int(how);
    EXPECT_EQ(&v[1100], mid) << int(how);
    EXPECT_EQ(v[1100].v, 7);
  }
}

TEST_F(PVectorTest, InPlaceOnSharedVectorLeavesOtherCopies) {
  Vec v = Make(Build::Mixed, 0, 3000);
  Vec w = v;
  const Elem* before = &v[1500];
  w.set_inplace(1500, E(-1));
  w.set_inplace(0, E(-2));
  w.set_inplace(2999, E(-3));
  w.push_back_inplace(E(-4));
  w.push_front_inplace(E(-5));
  EXPECT_TRUE(Same(v, Range(0, 3000)));
  EXPECT_EQ(&v[1500], before);
  EXPECT_NE(&w[1501], before);
  EXPECT_EQ(w[1501].v, -1);
  EXPECT_EQ(w.size(), 3002u);
  // Once the copy is gone, v's nodes are its own again and change in place.
  w = Vec();
  v.set_inplace(1500, E(-6));
  EXPECT_EQ(&v[1500], before);
  EXPECT_EQ(v[1500].v, -6);
}

TEST_F(PVectorTest, CopiesMovesAndIterators) {
  Vec v = Make(Build::Mixed, 0, 100);
  Vec moved = std::move(v);
  EXPECT_TRUE(Same(v, {}));  // NOLINT(bugprone-use-after-move): moved-from is empty
  v.push_back_inplace(E(1));
  EXPECT_TRUE(Same(v, {1}));
  EXPECT_TRUE(Same(moved, Range(0, 100)));
  Vec e;
  EXPECT_TRUE(e.begin() == e.end());
  auto it = moved.begin();
  auto old = it++;
  EXPECT_EQ(old->v, 0);
  EXPECT_EQ((*it).v, 1);
  EXPECT_EQ(std::distance(moved.begin(), moved.end()), 100);
  PVector<int> small{3, 1, 2};
  EXPECT_EQ(std::vector<int>(small.begin(), small.end()), (std::vector<int>{3, 1, 2}));
  struct NoDefault {
    explicit NoDefault(int x) : v(x) {}
    int v;
  };
  PVector<NoDefault> nd;
  for (int i = 0; i < 100; ++i) nd = nd.push_front(NoDefault(i)).set(0, NoDefault(-i));
  EXPECT_EQ(nd.concat(nd).drop(99).take(2).back().v, -99);
}

TEST_F(PVectorTest, LargeVectors) {
  constexpr int kN = 1 << 20;
  PVector<int> back, front;
  for (int i = 0; i < kN; ++i) back.push_back_inplace(i);
  for (int i = kN; i > 0; --i) front.push_front_inplace(i - 1);
  ASSERT_TRUE(back.structure_ok() && front.structure_ok());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), front.begin(), front.end()));
  PVector<int> joined = back.drop(kN / 3).concat(front.take(kN / 2));
  ASSERT_TRUE(joined.structure_ok());
  ASSERT_EQ(joined.size(), size_t(kN - kN / 3 + kN / 2));
  EXPECT_EQ(joined[0], kN / 3);
  EXPECT_EQ(joined[kN - kN / 3], 0);
  EXPECT_EQ(joined.back(), kN / 2 - 1);
}

// visit_new: a walk sees the elements of nodes no earlier walk saw; a copy
// shares the nodes seen, and a change in place makes its path new again.
TEST(PVectorVisit, SeesOnlyNodesNewSinceTheLastWalk) {
  using V = PVector<int>;
  auto seen = [](const V& v, bool revisit) {
    std::vector<int> xs;
    v.visit_new([&](int x) { xs.push_back(x); }, revisit);
    std::sort(xs.begin(), xs.end());
    return xs;
  };
  V v;
  for (int i = 0; i < 5000; ++i) v.push_back_inplace(i);
  EXPECT_EQ(seen(v, false).size(), 5000u);
  EXPECT_TRUE(seen(v, false).empty());
  EXPECT_EQ(seen(v, true).size(), 5000u);
  V pushed = v.push_back(-1);
  std::vector<int> fresh = seen(pushed, false);
  EXPECT_TRUE(std::binary_search(fresh.begin(), fresh.end(), -1));
  EXPECT_LT(fresh.size(), 100u);
  V front = v.push_front(-2);
  EXPECT_TRUE(seen(front, false).front() == -2);
  v.set_inplace(2500, -3);  // unshared: changed in place, down the tree
  fresh = seen(v, false);
  EXPECT_TRUE(std::binary_search(fresh.begin(), fresh.end(), -3));
  for (int i = 0; i < 100; ++i) v.push_back_inplace(-10 - i);  // tail into the tree
  fresh = seen(v, false);
  EXPECT_EQ(std::count_if(fresh.begin(), fresh.end(), [](int x) { return x <= -10; }), 100);
  v.push_front_inplace(-500);
  fresh = seen(v, false);
  EXPECT_TRUE(std::binary_search(fresh.begin(), fresh.end(), -500));
  V joined = v.concat(pushed);
  EXPECT_TRUE(seen(joined, false).size() < joined.size());
}

// A callback returning bool tells which elements it cares about: nodes
// holding none are skipped later even by walks that revisit, until they
// change; nodes holding one are walked again by every revisit.
TEST(PVectorVisit, NodesWithoutCaredElementsAreSkippedUntilTheyChange) {
  using V = PVector<int>;
  auto seen = [](const V& v, bool revisit) {
    std::vector<int> xs;
    v.visit_new(
        [&](int x) {
          xs.push_back(x);
          return x < 0;
        },
        revisit);
    return xs;
  };
  V v;
  for (int i = 0; i < 5000; ++i) v.push_back_inplace(i);
  EXPECT_EQ(seen(v, true).size(), 5000u);
  EXPECT_TRUE(seen(v, true).empty());
  v.set_inplace(2500, -3);  // its leaf changes and now holds a cared element
  std::vector<int> again = seen(v, true);
  EXPECT_EQ(std::count(again.begin(), again.end(), -3), 1);
  EXPECT_LE(again.size(), 32u);
  EXPECT_EQ(seen(v, true), again);
  EXPECT_TRUE(seen(v, false).empty());
  V pushed = v.push_back(-1);
  std::vector<int> fresh = seen(pushed, true);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), -1), 1);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), -3), 1);
  EXPECT_LT(fresh.size(), 100u);
}

}  // namespace
}  // namespace qv

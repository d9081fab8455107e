#include "base/pvector_small.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qv {
namespace {

// Sixteen bytes, trivially copyable, as the heap's values are.
struct E {
  int64_t v;
  int64_t pad;
};
using Vec = SmallPVector<E>;
using Model = std::vector<int64_t>;

::testing::AssertionResult Same(const Vec& v, const Model& m) {
  if (!v.structure_ok()) return ::testing::AssertionFailure() << "broken structure";
  if (v.is_small() != (m.size() <= 2)) return ::testing::AssertionFailure() << "small at size " << m.size();
  if (v.size() != m.size() || v.empty() != m.empty())
    return ::testing::AssertionFailure() << "size " << v.size() << ", expected " << m.size();
  size_t i = 0;
  for (const E& e : v) {
    if (i >= m.size() || e.v != m[i]) return ::testing::AssertionFailure() << "iteration differs at " << i;
    ++i;
  }
  if (i != m.size()) return ::testing::AssertionFailure() << "iteration stopped at " << i;
  for (i = 0; i < m.size(); ++i)
    if (v[i].v != m[i] || v.get(i) != &v[i]) return ::testing::AssertionFailure() << "index " << i;
  if (v.get(m.size()) != nullptr) return ::testing::AssertionFailure() << "get past the end";
  return ::testing::AssertionSuccess();
}

Vec Build(const Model& m) {
  std::vector<E> es;
  for (int64_t x : m) es.push_back(E{x, 0});
  return Vec::from_range(es.begin(), es.end());
}

Model Range(int64_t from, size_t n) {
  Model m;
  for (size_t i = 0; i < n; ++i) m.push_back(from + static_cast<int64_t>(i));
  return m;
}

// Every operation from and to the sizes around the small limit, checked
// against a std::vector; the source is never changed.
TEST(SmallPVector, OperationsAcrossTheSmallLimit) {
  for (size_t n : {0, 1, 2, 3, 4, 5, 33, 100}) {
    SCOPED_TRACE(::testing::Message() << "n=" << n);
    const Model m = Range(0, n);
    const Vec v = Build(m);
    ASSERT_TRUE(Same(v, m));
    Model back = m, front = m;
    back.push_back(-1);
    front.insert(front.begin(), -2);
    EXPECT_TRUE(Same(v.push_back(E{-1, 0}), back));
    EXPECT_TRUE(Same(v.push_front(E{-2, 0}), front));
    for (size_t k = 0; k <= n + 1; ++k) {
      const size_t kk = std::min(k, n);
      EXPECT_TRUE(Same(v.take(k), Model(m.begin(), m.begin() + kk))) << k;
      EXPECT_TRUE(Same(v.drop(k), Model(m.begin() + kk, m.end()))) << k;
    }
    for (size_t j : {0, 1, 2, 3, 40}) {
      const Vec w = Build(Range(100, j));
      Model cat = m;
      for (int64_t x : Range(100, j)) cat.push_back(x);
      EXPECT_TRUE(Same(v.concat(w), cat)) << j;
    }
    if (n > 0) {
      Model set = m;
      set[n - 1] = -3;
      EXPECT_TRUE(Same(v.set(n - 1, E{-3, 0}), set));
      EXPECT_TRUE(Same(v.pop_back(), Model(m.begin(), m.end() - 1)));
    }
    ASSERT_TRUE(Same(v, m));
  }
}

// In-place pushes at either end grow a small vector into a PVector and on;
// copies and moves keep or hand over what they had.
TEST(SmallPVector, InPlaceGrowthCopiesAndMoves) {
  std::mt19937 rng(7);
  Vec v;
  Model m;
  std::vector<std::pair<Vec, Model>> kept;
  for (int64_t x = 0; x < 200; ++x) {
    if (rng() % 2) {
      v.push_back_inplace(E{x, 0});
      m.push_back(x);
    } else {
      v.push_front_inplace(E{x, 0});
      m.insert(m.begin(), x);
    }
    if (rng() % 3 == 0) {
      const size_t i = rng() % m.size();
      v.set_inplace(i, E{-x, 0});
      m[i] = -x;
    }
    ASSERT_TRUE(Same(v, m)) << x;
    if (x < 5 || x % 40 == 0) kept.emplace_back(v, m);
  }
  for (const auto& [w, wm] : kept) EXPECT_TRUE(Same(w, wm));
  Vec moved = std::move(v);
  EXPECT_TRUE(Same(v, {}));  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_TRUE(Same(moved, m));
  Vec small = Build({1, 2});
  Vec big = Build(Range(0, 50));
  small.swap(big);
  EXPECT_TRUE(Same(small, Range(0, 50)));
  EXPECT_TRUE(Same(big, {1, 2}));
  big = small;
  small = Vec{E{9, 0}};
  EXPECT_TRUE(Same(big, Range(0, 50)));
  EXPECT_TRUE(Same(small, {9}));
}

// The holder's byte goes along with copies and with the vectors that a
// vector's operations make from it; a new vector starts with 0.
TEST(SmallPVector, TheSpareByteGoesAlong) {
  for (size_t n : {1, 2, 3, 50}) {
    Vec v = Build(Range(0, n));
    EXPECT_EQ(v.spare(), 0);
    v.set_spare(7);
    const Vec c = v;
    const Vec other = Build({5});
    for (const Vec& w : {c, v.push_back(E{1, 0}), v.push_front(E{1, 0}), v.set(0, E{1, 0}), v.take(1),
                         v.take(0), v.drop(1), v.drop(n), v.concat(other), v.concat(Vec())})
      EXPECT_EQ(w.spare(), 7) << n;
    EXPECT_EQ(Vec().concat(v).spare(), 0) << n;  // made from the empty one
    Vec grown = v;
    for (int i = 0; i < 40; ++i) grown.push_back_inplace(E{i, 0});
    EXPECT_EQ(grown.spare(), 7);
  }
}

// A small vector's elements are in no node: every walk sees them.
TEST(SmallPVector, EveryWalkSeesSmallElements) {
  Vec v = Build({4, 5});
  for (bool revisit : {false, true}) {
    Model seen;
    v.visit_new([&](const E& e) { seen.push_back(e.v); }, revisit);
    EXPECT_EQ(seen, (Model{4, 5}));
  }
  Vec big = Build(Range(0, 40));
  Model seen;
  big.visit_new([&](const E& e) { seen.push_back(e.v); }, false);
  EXPECT_EQ(seen.size(), 40u);
  seen.clear();
  big.visit_new([&](const E& e) { seen.push_back(e.v); }, false);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace qv

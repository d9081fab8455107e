// The numeric tower (arithmetic, division, remainder, negation, comparison
// across Int, Float and Ratio) and the language's equality of values.
#include "vm/numeric.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "heap/heap.hpp"
#include "reader/regex.hpp"
#include "support/wide_int.hpp"

namespace qv {
namespace {

constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

VMValue I(int64_t i) { return VMValue::integer(i); }
VMValue F(double d) { return VMValue::floating(d); }
VMValue Q(int64_t n, int64_t d) { return VMValue::ratio(n, d); }
VMValue Nil() { return VMValue::nil(); }
VMValue Kw(uint32_t id) { return VMValue::keyword(id); }
VMValue Sym(uint32_t id) { return VMValue::symbol(id); }

// The same value: same tag and payload, floats by bit pattern (so -0.0 is
// not 0.0) except that any NaN matches any NaN.
bool same(const VMValue& a, const VMValue& b) {
  if (a.tag() != b.tag()) return false;
  if (a.is_float()) {
    if (std::isnan(a.f()) || std::isnan(b.f())) return std::isnan(a.f()) && std::isnan(b.f());
    return std::bit_cast<uint64_t>(a.f()) == std::bit_cast<uint64_t>(b.f());
  }
  return VMValueEq()(a, b);
}

// An expected outcome: a value, or an error kind with its text.
struct Expect {
  std::optional<VMValue> value;
  VMErrorKind kind = VMErrorKind::TypeError;
  std::string text;
};
Expect V(VMValue v) { return {v, {}, {}}; }
Expect TE(std::string text) { return {std::nullopt, VMErrorKind::TypeError, std::move(text)}; }
Expect DBZ() { return {std::nullopt, VMErrorKind::DivisionByZero, ""}; }
const char* kNums = "expected numbers";
const char* kOverflow = "ratio overflow";

template <class T>
void check(const Result<T, VMError>& got, const Expect& want, const std::string& what) {
  if (want.value) {
    ASSERT_TRUE(got.has_value()) << what << ": unexpected error " << got.error().display();
    if constexpr (std::is_same_v<T, VMValue>) {
      EXPECT_TRUE(same(*got, *want.value)) << what << ": got " << debug_text(*got) << ", want "
                                           << debug_text(*want.value);
    }
  } else {
    ASSERT_FALSE(got.has_value()) << what << ": expected an error";
    EXPECT_EQ(got.error().kind(), want.kind) << what << ": " << got.error().display();
    EXPECT_EQ(got.error().text(), want.text) << what;
  }
}

using BinaryFn = Result<VMValue, VMError> (*)(const VMValue&, const VMValue&);

struct BinaryCase {
  const char* op;
  BinaryFn fn;
  VMValue a, b;
  Expect want;
};

void run_cases(const std::vector<BinaryCase>& cases) {
  for (const BinaryCase& c : cases)
    check(c.fn(c.a, c.b), c.want, std::string(c.op) + " " + debug_text(c.a) + " " + debug_text(c.b));
}

constexpr BinaryFn add = binary_add, sub = binary_sub, mul = binary_mul, dvd = binary_div,
                   rem = binary_rem;

TEST(NumericArith, AddSubMulWrapOnIntsAndGoExactWithRatios) {
  run_cases({
      {"+", add, I(kMax), I(1), V(I(kMin))},
      {"-", sub, I(kMin), I(1), V(I(kMax))},
      {"*", mul, I(4611686018427387904), I(2), V(I(kMin))},
      {"*", mul, I(kMax), I(kMax), V(I(1))},
      {"*", mul, I(kMin), I(-1), V(I(kMin))},
      {"+", add, I(2), I(3), V(I(5))},
      // A Float operand makes a Float, whatever the other number is.
      {"+", add, I(1), F(0.5), V(F(1.5))},
      {"-", sub, F(0.5), I(1), V(F(-0.5))},
      {"+", add, Q(1, 2), F(0.25), V(F(0.75))},
      {"*", mul, F(2.0), Q(1, 4), V(F(0.5))},
      // Exact results reduce, and a denominator of 1 makes an Int.
      {"+", add, Q(1, 2), Q(1, 2), V(I(1))},
      {"+", add, Q(1, 3), Q(2, 3), V(I(1))},
      {"-", sub, Q(1, 2), Q(1, 2), V(I(0))},
      {"*", mul, Q(1, 2), Q(2, 3), V(Q(1, 3))},
      {"*", mul, Q(1, 2), Q(1, 3), V(Q(1, 6))},
      {"*", mul, Q(1, 2), I(2), V(I(1))},
      {"-", sub, I(1), Q(3, 2), V(Q(-1, 2))},
      {"+", add, Q(4, 1), I(1), V(I(5))},  // the reader's n/1 ratios
      // 128-bit intermediates that reduce back into 64 bits.
      {"*", mul, Q(kMax, 2), Q(2, kMax), V(I(1))},
      {"-", sub, Q(kMin, 3), Q(1, 3), V(I(-3074457345618258603))},
      // ... and results that do not.
      {"+", add, I(kMax), Q(1, 2), TE(kOverflow)},
      {"+", add, Q(1, kMax), Q(1, kMax - 1), TE(kOverflow)},
      {"*", mul, Q(kMin, 3), Q(-1, 1), TE(kOverflow)},
      // Non-numbers.
      {"+", add, F(1.0), Nil(), TE(kNums)},
      {"+", add, Nil(), F(1.0), TE(kNums)},
      {"-", sub, Kw(3), I(1), TE(kNums)},
      {"*", mul, Q(1, 2), VMValue::boolean(true), TE(kNums)},
  });
}

TEST(NumericArith, Division) {
  run_cases({
      {"/", dvd, I(6), I(3), V(I(2))},
      {"/", dvd, I(1), I(2), V(Q(1, 2))},
      {"/", dvd, I(1), I(-2), V(Q(-1, 2))},
      {"/", dvd, I(-4), I(-6), V(Q(2, 3))},
      {"/", dvd, I(1), I(0), DBZ()},
      {"/", dvd, I(0), I(0), DBZ()},
      // INT64_MIN / -1 has no 64-bit quotient.
      {"/", dvd, I(kMin), I(-1), TE(kOverflow)},
      {"/", dvd, I(kMin), I(-2), V(I(int64_t{1} << 62))},
      {"/", dvd, I(kMin), I(-3), TE(kOverflow)},
      {"/", dvd, I(kMin), I(1), V(I(kMin))},
      // Ints and Floats divide by IEEE rules, without a zero test.
      {"/", dvd, F(1.0), I(0), V(F(kInf))},
      {"/", dvd, I(1), F(-0.0), V(F(-kInf))},
      {"/", dvd, F(-1.0), F(0.0), V(F(-kInf))},
      {"/", dvd, F(0.0), F(0.0), V(F(kNaN))},
      {"/", dvd, I(1), F(4.0), V(F(0.25))},
      // Once a Ratio takes part a zero divisor is an error, 0.0 included.
      {"/", dvd, Q(1, 2), F(0.0), DBZ()},
      {"/", dvd, Q(1, 2), F(-0.0), DBZ()},
      {"/", dvd, F(1.0), Q(0, 1), DBZ()},
      {"/", dvd, Q(1, 2), I(0), DBZ()},
      {"/", dvd, I(1), Q(0, 1), DBZ()},
      {"/", dvd, F(1.0), Q(1, 2), V(F(2.0))},
      {"/", dvd, Q(1, 2), F(0.25), V(F(2.0))},
      {"/", dvd, Q(1, 2), Q(1, 4), V(I(2))},
      {"/", dvd, I(3), Q(3, 2), V(I(2))},
      {"/", dvd, Q(1, 2), Q(-1, 3), V(Q(-3, 2))},
      {"/", dvd, Q(1, kMax), Q(kMax, 1), TE(kOverflow)},
      {"/", dvd, Nil(), I(1), TE(kNums)},
      {"/", dvd, F(1.0), Sym(2), TE(kNums)},
  });
}

TEST(NumericArith, Remainder) {
  run_cases({
      {"rem", rem, I(-7), I(2), V(I(-1))},
      {"rem", rem, I(7), I(-2), V(I(1))},
      {"rem", rem, I(7), I(2), V(I(1))},
      {"rem", rem, I(7), I(0), DBZ()},
      {"rem", rem, I(kMin), I(-1), V(I(0))},
      {"rem", rem, I(5), I(-1), V(I(0))},
      {"rem", rem, I(kMin), I(kMax), V(I(-1))},
      // Floats by fmod: the sign of the dividend, NaN for a zero divisor.
      {"rem", rem, F(7.5), I(2), V(F(1.5))},
      {"rem", rem, F(-7.5), F(2.0), V(F(-1.5))},
      {"rem", rem, I(7), F(-2.5), V(F(2.0))},
      {"rem", rem, I(7), F(0.0), V(F(kNaN))},
      // Ratios and non-numbers have no remainder.
      {"rem", rem, Q(1, 2), I(1), TE(kNums)},
      {"rem", rem, I(1), Q(1, 2), TE(kNums)},
      {"rem", rem, F(1.0), Q(1, 2), TE(kNums)},
      {"rem", rem, Nil(), I(1), TE(kNums)},
  });
}

TEST(NumericArith, Negation) {
  struct Case {
    VMValue a;
    Expect want;
  };
  const Case cases[] = {
      {I(5), V(I(-5))},
      {I(kMin), V(I(kMin))},
      {F(0.0), V(F(-0.0))},
      {F(-kInf), V(F(kInf))},
      {Q(1, 2), V(Q(-1, 2))},
      {Q(-3, 1), V(I(3))},
      {Q(kMin, 3), TE(kOverflow)},
      {Nil(), TE("expected number")},
      {Kw(1), TE("expected number")},
  };
  for (const Case& c : cases) check(unary_neg(c.a), c.want, "neg " + debug_text(c.a));
}

TEST(NumericArith, RatioFromI128ReducesAndBoundsBothParts) {
  struct Case {
    Int128 n, d;
    Expect want;
  };
  const Int128 two63 = Int128(1) * Int128(uint64_t{1} << 63);
  const Case cases[] = {
      {6, 4, V(Q(3, 2))},
      {6, -4, V(Q(-3, 2))},
      {-6, -3, V(I(2))},
      {0, -5, V(I(0))},
      {1, 0, DBZ()},
      {two63, 2, V(I(int64_t{1} << 62))},
      {two63, 1, TE(kOverflow)},
      {-two63, 1, V(I(kMin))},
      {1, two63, TE(kOverflow)},
      {two63 * 3, two63 * 2, V(Q(3, 2))},
      // Parts of magnitude 2^127.
      {Int128::min(), Int128::min(), V(I(1))},
      {Int128::min(), two63 * two63, V(I(-2))},
      {Int128::min(), 3, TE(kOverflow)},
      {5, Int128::min(), TE(kOverflow)},
      {0, Int128::min(), V(I(0))},
  };
  for (const Case& c : cases)
    check(ratio_from_i128(c.n, c.d), c.want, c.n.to_string() + "/" + c.d.to_string());
}

TEST(NumericArith, ExactSumsAgreeWithWideArithmetic) {
  // Random ratios with large parts against a reference in 256-bit integers.
  using test::WideInt;
  std::mt19937_64 rng(7);
  auto big = [&] {
    const auto m = static_cast<int64_t>(rng() >> (1 + rng() % 63));  // below 2^63
    return (rng() & 1) ? m : -m;
  };
  const WideInt kMax64(INT64_MAX), kMin64(INT64_MIN), kOne(int64_t{1});
  for (int i = 0; i < 2000; ++i) {
    int64_t p = big(), q = big(), r = big(), s = big();
    if (q <= 0 || s <= 0) continue;
    WideInt n = WideInt(p) * WideInt(s) + WideInt(r) * WideInt(q);
    WideInt d = WideInt(q) * WideInt(s);
    const WideInt g = test::binary_gcd(n, d);
    n = WideInt::divmod(n, g).quot;
    d = WideInt::divmod(d, g).quot;
    Result<VMValue, VMError> got = binary_ratio_op(RatioOp::Add, Q(p, q), Q(r, s));
    bool fits = n >= kMin64 && n <= kMax64 && d <= kMax64;
    ASSERT_EQ(got.has_value(), fits) << p << "/" << q << " + " << r << "/" << s;
    if (!fits) continue;
    VMValue want = d == kOne ? I(n.to_int64()) : Q(n.to_int64(), d.to_int64());
    ASSERT_TRUE(same(*got, want)) << p << "/" << q << " + " << r << "/" << s;
  }
}

using CompareFn = Result<bool, VMError> (*)(const VMValue&, const VMValue&);
constexpr CompareFn lt = compare_lt, le = compare_le, gt = compare_gt, ge = compare_ge;

TEST(NumericCompare, AcrossKinds) {
  struct Case {
    const char* op;
    CompareFn fn;
    VMValue a, b;
    std::optional<bool> want;  // none: an error, with text below
    const char* error = "";
  };
  const Case cases[] = {
      {"<", lt, I(1), I(2), true},
      {">=", ge, I(kMin), I(kMax), false},
      {"<", lt, I(1), F(1.5), true},
      {"<=", le, F(-0.0), F(0.0), true},
      {"<", lt, F(-0.0), F(0.0), false},
      {"<=", le, I(kMax), F(9223372036854775808.0), true},  // the Int as a double
      {"<", lt, Q(1, 3), F(0.5), true},
      {">", gt, F(0.5), Q(1, 3), true},
      {">", gt, Q(1, 3), Q(1, 4), true},
      {"<=", le, Q(1, 2), Q(1, 2), true},
      {">=", ge, I(1), Q(1, 2), true},
      {"<", lt, Q(-1, 2), I(0), true},
      {"<", lt, I(2), Q(4, 1), true},
      // Exact even where the doubles are the same.
      {"<", lt, Q(kMax, kMax - 1), Q(kMax - 1, kMax - 2), true},
      {">", gt, Q(kMin, 3), I(-3074457345618258603), true},
      // NaN: simply false between Ints and Floats, an error against a Ratio.
      {"<", lt, F(kNaN), I(1), false},
      {">=", ge, I(1), F(kNaN), false},
      {"<=", le, F(kNaN), F(kNaN), false},
      {"<", lt, Q(1, 2), F(kNaN), std::nullopt, "invalid float"},
      {">", gt, F(kNaN), Q(1, 2), std::nullopt, "invalid float"},
      // Non-numbers.
      {"<", lt, I(1), Kw(1), std::nullopt, kNums},
      {"<", lt, Nil(), I(1), std::nullopt, kNums},
      {"<", lt, F(1.0), Nil(), std::nullopt, kNums},
      {">", gt, Q(1, 2), Nil(), std::nullopt, kNums},
  };
  for (const Case& c : cases) {
    Result<bool, VMError> got = c.fn(c.a, c.b);
    std::string what = std::string(c.op) + " " + debug_text(c.a) + " " + debug_text(c.b);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().display();
      EXPECT_EQ(*got, *c.want) << what;
    } else {
      ASSERT_FALSE(got.has_value()) << what;
      EXPECT_EQ(got.error().kind(), VMErrorKind::TypeError) << what;
      EXPECT_EQ(got.error().text(), c.error) << what;
    }
  }
}

// --- Equality ---

class EqualityTest : public ::testing::Test {
 public:  // the random generator below builds through these too
  Heap heap;

  bool eq(const VMValue& a, const VMValue& b) { return values_equal(heap, a, b); }
  // Both directions must agree.
  void expect_eq(const VMValue& a, const VMValue& b, bool want, const std::string& what) {
    EXPECT_EQ(eq(a, b), want) << what;
    EXPECT_EQ(eq(b, a), want) << what << " (swapped)";
  }

  VMValue obj(HeapObject o) { return VMValue::heap(heap.alloc_no_gc(std::move(o))); }
  VMValue str(std::string_view s) { return obj(StringObj{SharedString(s)}); }
  VMValue list(std::initializer_list<VMValue> xs) { return obj(SeqData{VVec(xs), SeqKind::List}); }
  VMValue vec(std::initializer_list<VMValue> xs) { return obj(SeqData{VVec(xs), SeqKind::Vector}); }
  VMValue map(std::initializer_list<std::pair<VMValue, VMValue>> entries) {
    VMap m = heap.empty_map();
    for (const auto& [k, v] : entries) m.insert_inplace(k, v);
    return obj(MapObj{std::move(m)});
  }
  VMValue set(std::initializer_list<VMValue> xs) {
    VSet s = heap.empty_set();
    for (const VMValue& x : xs) s.insert_inplace(x);
    return obj(SetObj{std::move(s)});
  }
  VMValue variant(TypeId t, uint8_t v, std::vector<VMValue> fields) {
    return obj(VariantInstance::make(t, v, std::move(fields)));
  }
  VMValue regex(std::string_view pattern) {
    auto re = Regex::compile(pattern);
    EXPECT_TRUE(re.has_value());
    return obj(RegexObj{*re});
  }
};

TEST_F(EqualityTest, ScalarsAndNumbersAcrossKinds) {
  struct Case {
    VMValue a, b;
    bool want;
  };
  const Case cases[] = {
      {Nil(), Nil(), true},
      {Nil(), VMValue::boolean(false), false},
      {VMValue::boolean(true), VMValue::boolean(true), true},
      {Kw(4), Kw(4), true},
      {Kw(4), Sym(4), false},
      {VMValue::native(3), VMValue::native(3), true},
      {VMValue::native(3), VMValue::native(4), false},
      {I(1), F(1.0), true},
      {Q(1, 2), F(0.5), true},
      {I(2), Q(2, 1), true},
      {I(2), Q(4, 2), true},  // exact cross-multiplication, reduced or not
      {I(1), Q(1, 2), false},
      {Q(1, 2), Q(2, 4), false},
      {F(0.0), F(-0.0), true},
      {F(kNaN), F(kNaN), false},
      {I(9007199254740993), F(9007199254740992.0), true},  // the Int as a double
      {I(9007199254740993), I(9007199254740992), false},
      {I(1), Kw(1), false},
      {I(0), Nil(), false},
  };
  for (const Case& c : cases) expect_eq(c.a, c.b, c.want, debug_text(c.a) + " = " + debug_text(c.b));
}

TEST_F(EqualityTest, HeapObjectsByContent) {
  VMValue s1 = str("abc"), s2 = str("abc");
  expect_eq(s1, s2, true, "two string objects, same bytes");
  expect_eq(s1, str("abd"), false, "different bytes");
  expect_eq(s1, Kw(1), false, "string and keyword");

  expect_eq(list({I(1), I(2)}), vec({I(1), I(2)}), true, "a list equals a vector");
  expect_eq(vec({I(1), vec({I(2)})}), list({F(1.0), list({Q(2, 1)})}), true, "nested, numbers across kinds");
  expect_eq(vec({I(1), I(2)}), vec({I(1), I(2), I(3)}), false, "lengths differ");
  expect_eq(vec({}), list({}), true, "empty list and vector");
  expect_eq(vec({}), set({}), false, "vector and set");
  expect_eq(vec({F(kNaN)}), vec({F(kNaN)}), false, "NaN inside");

  expect_eq(set({I(1), I(2)}), set({F(2.0), F(1.0)}), true, "sets across number kinds");
  expect_eq(set({I(1), I(2)}), set({I(1), I(3)}), false, "sets differ");
  expect_eq(set({I(1)}), set({I(1), I(2)}), false, "set sizes differ");

  expect_eq(map({{Kw(1), I(1)}}), map({{Kw(1), F(1.0)}}), true, "{:a 1} = {:a 1.0}");
  expect_eq(map({{I(1), Kw(9)}}), map({{F(1.0), Kw(9)}}), true, "{1 :x} = {1.0 :x}");
  expect_eq(map({{Kw(1), I(1)}}), map({{Kw(2), I(1)}}), false, "keys differ");
  expect_eq(map({{Kw(1), I(1)}}), map({{Kw(1), I(2)}}), false, "values differ");
  expect_eq(map({{str("k"), vec({I(1)})}}), map({{str("k"), list({I(1)})}}), true, "content keys and values");
  expect_eq(map({}), set({}), false, "empty map and empty set");

  expect_eq(obj(KeyBox{Kw(1)}), obj(KeyBox{Kw(1)}), true, "key boxes, same keyword");
  expect_eq(obj(KeyBox{s1}), obj(KeyBox{s2}), true, "key boxes, equal strings");
  expect_eq(obj(KeyBox{Kw(1)}), obj(KeyBox{Kw(2)}), false, "key boxes differ");

  expect_eq(regex("a+b"), regex("a+b"), true, "regexes, same pattern");
  expect_eq(regex("a+b"), regex("a*b"), false, "regexes, other pattern");

  expect_eq(variant(300, 2, {I(1), s1}), variant(300, 2, {F(1.0), s2}), true, "variants, equal fields");
  expect_eq(variant(300, 2, {I(1)}), variant(300, 1, {I(1)}), false, "other variant");
  expect_eq(variant(300, 2, {I(1)}), variant(301, 2, {I(1)}), false, "other type");
  expect_eq(variant(300, 2, {I(1)}), variant(300, 2, {I(1), I(2)}), false, "field counts differ");
}

TEST_F(EqualityTest, IdentityObjectsEqualOnlyThemselves) {
  const HeapObject objects[] = {Closure{}, AtomCell{I(1)}, OpticKind{optic::Each{}}, Effect{7, std::nullopt, {}},
                                ClosureTemplate{}, Box<Continuation>(Continuation{})};
  for (const HeapObject& o : objects) {
    VMValue a = obj(o), b = obj(o);
    EXPECT_TRUE(eq(a, a)) << "kind " << o.index();
    EXPECT_FALSE(eq(a, b)) << "kind " << o.index();
    EXPECT_TRUE(eq(vec({a}), list({a}))) << "kind " << o.index();
    EXPECT_FALSE(eq(vec({a}), vec({b}))) << "kind " << o.index();
  }
}

TEST_F(EqualityTest, StaleKeysEqualOnlyThemselves) {
  VMValue gone = str("x");
  VMValue gone2 = str("x");
  heap.collect({});  // frees both
  ASSERT_EQ(heap.get(gone.key()), nullptr);
  VMValue fresh = str("x");
  EXPECT_TRUE(eq(gone, gone));
  EXPECT_FALSE(eq(gone, gone2));
  expect_eq(gone, fresh, false, "stale key and a live equal string");
  // As members of live collections: the same stale key still matches itself.
  expect_eq(vec({gone}), list({gone}), true, "sequence holding a stale key");
  expect_eq(vec({gone}), vec({fresh}), false, "stale against live");
  expect_eq(map({{gone, I(1)}}), map({{gone, F(1.0)}}), true, "map keyed by a stale key");
  expect_eq(map({{gone, I(1)}}), map({{gone2, I(1)}}), false, "two different stale keys");
  expect_eq(set({gone, I(1)}), set({I(1), gone}), true, "set holding a stale key");
}

TEST_F(EqualityTest, DeepNestingNeedsNoCallStack) {
  constexpr int kDepth = 100'000;
  auto chain = [&](SeqKind kind, VMValue innermost) {
    VMValue v = innermost;
    for (int i = 0; i < kDepth; ++i) v = obj(SeqData{VVec{v}, kind});
    return v;
  };
  VMValue a = chain(SeqKind::List, I(1));
  VMValue b = chain(SeqKind::Vector, F(1.0));
  VMValue c = chain(SeqKind::List, I(2));
  EXPECT_TRUE(eq(a, b));
  EXPECT_FALSE(eq(a, c));

  auto map_chain = [&](VMValue innermost) {
    VMValue v = innermost;
    for (int i = 0; i < kDepth / 5; ++i) v = map({{Kw(1), v}, {I(i % 3), I(i)}});
    return v;
  };
  EXPECT_TRUE(eq(map_chain(I(1)), map_chain(F(1.0))));
  EXPECT_FALSE(eq(map_chain(I(1)), map_chain(I(2))));
}

// The scan rule spelled out directly (recursive: for shallow test data):
// members pair one to one, each with itself when the other collection holds
// it, else with the first equal member in iteration order that is free.
class ReferenceEquality {
 public:
  explicit ReferenceEquality(const Heap& heap) : heap_(heap) {}

  bool eq(const VMValue& a, const VMValue& b) const {
    if (a.is_heap() && b.is_heap()) {
      if (a.key() == b.key()) return true;
      const HeapObject* x = heap_.get(a.key());
      const HeapObject* y = heap_.get(b.key());
      return x && y && objects(*x, *y);
    }
    if (a.is_heap() || b.is_heap()) return false;
    return a.tag() == b.tag() ? VMValueEq()(a, b) : numeric_equals(a, b);
  }

 private:
  bool objects(const HeapObject& x, const HeapObject& y) const {
    if (x.index() != y.index()) return false;
    if (auto* s = std::get_if<StringObj>(&x)) return s->text == std::get<StringObj>(y).text;
    if (auto* s = std::get_if<SeqData>(&x)) {
      const SeqData& t = std::get<SeqData>(y);
      if (s->data.size() != t.data.size()) return false;
      for (size_t i = 0; i < s->data.size(); ++i)
        if (!eq(s->data[i], t.data[i])) return false;
      return true;
    }
    if (auto* s = std::get_if<SetObj>(&x)) {
      // Each element pairs with itself, else with the first equal element
      // that the first set does not hold and that no other element took.
      const VSet& t = std::get<SetObj>(y).set;
      if (s->set.size() != t.size()) return false;
      std::vector<VMValue> taken;
      for (const VMValue& e : s->set) {
        if (t.contains(e)) continue;
        bool paired = false;
        for (const VMValue& f : t)
          if (!s->set.contains(f) && !holds(taken, f) && eq(e, f)) {
            taken.push_back(f);
            paired = true;
            break;
          }
        if (!paired) return false;
      }
      return true;
    }
    if (auto* m = std::get_if<MapObj>(&x)) {
      // Each entry pairs with the entry of its own key, else with the first
      // entry of an equal key and an equal value that the first map holds
      // under no key of its own and that no other entry took.
      const VMap& n = std::get<MapObj>(y).map;
      if (m->map.size() != n.size()) return false;
      std::vector<VMValue> taken;
      auto is_taken = [&](const VMValue& k2) { return holds(taken, k2); };
      for (const auto& [k, v] : m->map) {
        if (const VMValue* same = n.find(k)) {
          if (!eq(v, *same)) return false;
          continue;
        }
        bool paired = false;
        for (const auto& [k2, v2] : n)
          if (!m->map.contains(k2) && !is_taken(k2) && eq(k, k2) && eq(v, v2)) {
            taken.push_back(k2);
            paired = true;
            break;
          }
        if (!paired) return false;
      }
      return true;
    }
    return false;  // no other kinds in the random data
  }

  static bool holds(const std::vector<VMValue>& xs, const VMValue& x) {
    for (const VMValue& t : xs)
      if (VMValueEq()(t, x)) return true;
    return false;
  }

  const Heap& heap_;
};

// Random sets and maps whose members are often equal across kinds or
// objects (1, 1.0 and 1/1; a list and a vector; two strings with the same
// bytes; stale keys; NaN), compared with the probing equality and with the
// plain scan: the results must agree.
class RandomCollections {
 public:
  RandomCollections(EqualityTest& t, uint64_t seed) : t_(t), rng_(seed) {}

  VMValue member() {
    switch (pick(9)) {
      case 0: return Kw(1 + pick(6));
      case 1: return I(pick(6));
      case 2: return F(static_cast<double>(pick(6)));
      case 3: return Q(pick(6), 1);
      case 4: return Q(1 + pick(5), 2);
      case 5: return t_.str(std::string(1, static_cast<char>('a' + pick(4))));
      case 6: return pick(2) ? t_.list({I(pick(3))}) : t_.vec({F(static_cast<double>(pick(3)))});
      case 7: return pick(4) == 0 ? F(kNaN) : stale_[pick(stale_.size())];
      default: return Nil();
    }
  }
  // An equal value of another kind or another object, where there is one.
  VMValue twin(const VMValue& v) {
    if (v.is_int() && pick(2)) return F(static_cast<double>(v.i()));
    if (v.is_int()) return Q(v.i(), 1);
    if (v.is_float() && !std::isnan(v.f())) return I(static_cast<int64_t>(v.f()));
    if (v.is_heap()) {
      const HeapObject* o = t_.heap.get(v.key());
      if (auto* s = o ? std::get_if<StringObj>(o) : nullptr) return t_.str(s->text);
      if (auto* s = o ? std::get_if<SeqData>(o) : nullptr)
        return pick(2) ? t_.vec({s->data[0]}) : t_.list({twin(s->data[0])});
    }
    return v;
  }

  std::pair<VMValue, VMValue> maps(size_t n) {
    VMap a = t_.heap.empty_map(), b = a;
    for (size_t i = 0; i < n; ++i) {
      VMValue k = member(), v = member();
      a.insert_inplace(k, v);
      b.insert_inplace(pick(2) ? twin(k) : k, pick(3) ? twin(v) : member());
    }
    return {t_.obj(MapObj{a}), t_.obj(MapObj{b})};
  }
  std::pair<VMValue, VMValue> sets(size_t n) {
    VSet a = t_.heap.empty_set(), b = a;
    for (size_t i = 0; i < n; ++i) {
      VMValue x = member();
      a.insert_inplace(x);
      b.insert_inplace(pick(8) ? twin(x) : member());
    }
    return {t_.obj(SetObj{a}), t_.obj(SetObj{b})};
  }

  void make_stale() {
    for (int i = 0; i < 3; ++i) stale_.push_back(t_.str("stale"));
    t_.heap.collect({});
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }

  EqualityTest& t_;
  std::mt19937_64 rng_;
  std::vector<VMValue> stale_;
};

TEST_F(EqualityTest, ProbingSetsAndMapsGivesWhatTheScanGives) {
  RandomCollections gen(*this, 11);
  gen.make_stale();
  ReferenceEquality ref(heap);
  int equal_maps = 0, equal_sets = 0;
  for (int round = 0; round < 3000; ++round) {
    size_t n = 1 + round % 40;  // small ones are scanned, larger ones probed
    auto [ma, mb] = gen.maps(n);
    bool want = ref.eq(ma, mb);
    ASSERT_EQ(eq(ma, mb), want) << "maps, round " << round;
    ASSERT_EQ(eq(mb, ma), ref.eq(mb, ma)) << "maps swapped, round " << round;
    equal_maps += want;
    auto [sa, sb] = gen.sets(n);
    want = ref.eq(sa, sb);
    ASSERT_EQ(eq(sa, sb), want) << "sets, round " << round;
    ASSERT_EQ(eq(sb, sa), ref.eq(sb, sa)) << "sets swapped, round " << round;
    equal_sets += want;
  }
  // The data must exercise both outcomes.
  EXPECT_GT(equal_maps, 100);
  EXPECT_GT(equal_sets, 100);
}

// Sequences are compared leaf by leaf: two equal vectors whose leaves are cut
// at different places (built at once, pushed at the front, joined from two
// parts) must still pair element i with element i, around the leaf width
// (32), a full tree level (1024) and a level plus one leaf.
TEST_F(EqualityTest, SequencesWhoseLeavesLieDifferently) {
  for (size_t n : {1u, 31u, 32u, 33u, 65u, 1023u, 1024u, 1025u, 1056u, 1057u, 2100u}) {
    SCOPED_TRACE(n);
    // Element i: an Int, a string, or a small vector holding both; its twin
    // is an equal Float, a string of its own, or a list of twins.
    std::vector<VMValue> xs, twins;
    for (size_t i = 0; i < n; ++i) {
      const auto k = static_cast<int64_t>(i);
      const std::string text = std::to_string(i);
      switch (i % 3) {
        case 0: xs.push_back(I(k)), twins.push_back(F(static_cast<double>(k))); break;
        case 1: xs.push_back(str(text)), twins.push_back(str(text)); break;
        default: xs.push_back(vec({I(k), str(text)})), twins.push_back(list({F(static_cast<double>(k)), str(text)}));
      }
    }
    const VVec whole = VVec::from_range(xs.begin(), xs.end());
    VVec front;
    for (size_t i = n; i > 0; --i) front.push_front_inplace(twins[i - 1]);
    const VVec joined = VVec::from_range(twins.begin(), twins.begin() + n / 3)
                            .concat(VVec::from_range(twins.begin() + n / 3, twins.end()));
    const VMValue a = obj(SeqData{whole, SeqKind::Vector});
    expect_eq(a, obj(SeqData{front, SeqKind::List}), true, "pushed at the front");
    expect_eq(a, obj(SeqData{joined, SeqKind::Vector}), true, "joined");
    // The heap's equality walks the same way but keeps kinds apart.
    EXPECT_TRUE(heap.values_equal(a, obj(SeqData{VVec::from_range(xs.begin(), xs.end()), SeqKind::Vector})));
    EXPECT_FALSE(heap.values_equal(a, obj(SeqData{front, SeqKind::Vector})));
    // One element off, anywhere, around the leaf edges too.
    for (size_t j : {size_t{0}, size_t{31}, size_t{32}, n / 2, size_t{1024}, n - 1}) {
      if (j >= n) continue;
      expect_eq(a, obj(SeqData{front.set(j, I(-1)), SeqKind::Vector}), false, "differs at " + std::to_string(j));
    }
    expect_eq(a, obj(SeqData{whole.pop_back(), SeqKind::Vector}), false, "one shorter");
  }
}

// Small sequences inside a sequence are settled in its element loop when
// their elements need no walk, and walked otherwise: the answers agree with
// the walk's in both equalities, first and last in a longer sequence too.
TEST_F(EqualityTest, SmallSequencesInsideASequence) {
  const HeapKey stale = heap.alloc_no_gc(StringObj{SharedString("gone")});
  heap.collect({});  // nothing else is in the heap yet
  std::vector<VMValue> nine, nine_off;
  for (int i = 0; i < 9; ++i) {
    nine.push_back(str(std::to_string(i)));
    nine_off.push_back(str(std::to_string(i == 8 ? 80 : i)));
  }
  const std::string long_text(200, 'z');
  struct Case {
    VMValue a, b;
    bool equal, structurally;  // the language's answer, the heap's
    const char* what;
  };
  const Case cases[] = {
      {vec({I(1), str("x")}), vec({I(1), str("x")}), true, true, "equal pair"},
      {vec({I(1), str("x")}), vec({I(2), str("x")}), false, false, "int differs"},
      {vec({I(1), str("x")}), vec({I(1), str("y")}), false, false, "string differs"},
      {vec({I(1), str("x")}), vec({I(1), str("xx")}), false, false, "string longer"},
      {vec({I(1), str(long_text)}), vec({I(1), str(long_text)}), true, true, "long strings"},
      {vec({I(1), str("x")}), vec({I(1)}), false, false, "shorter"},
      {vec({I(1), str("x")}), list({I(1), str("x")}), true, false, "list and vector"},
      {vec({I(1), str("x")}), vec({F(1.0), str("x")}), true, false, "1 and 1.0"},
      {vec({str("x")}), vec({vec({str("x")})}), false, false, "string and sequence"},
      {vec({vec({I(1)}), str("x")}), vec({vec({I(1)}), str("x")}), true, true, "nested"},
      {vec({vec({I(1)}), str("x")}), vec({vec({I(2)}), str("x")}), false, false, "nested differs"},
      {vec({map({{I(1), str("m")}})}), vec({map({{I(1), str("m")}})}), true, true, "a map inside"},
      {vec({I(1), VMValue::heap(stale)}), vec({I(1), str("gone")}), false, false, "stale element"},
      {obj(SeqData{VVec::from_range(nine.begin(), nine.end()), SeqKind::Vector}),
       obj(SeqData{VVec::from_range(nine.begin(), nine.end()), SeqKind::Vector}), true, true, "nine shared"},
      {obj(SeqData{VVec::from_range(nine.begin(), nine.end()), SeqKind::Vector}),
       obj(SeqData{VVec::from_range(nine_off.begin(), nine_off.end()), SeqKind::Vector}), false, false,
       "nine, last differs"},
      {str("x"), str("x"), true, true, "strings"},
      {str("x"), str("y"), false, false, "strings differ"},
  };
  for (const Case& c : cases) {
    for (size_t at : {size_t{0}, size_t{39}}) {
      std::vector<VMValue> xs, ys;
      for (size_t i = 0; i < 40; ++i) {
        xs.push_back(i == at ? c.a : vec({I(static_cast<int64_t>(i)), str("p")}));
        ys.push_back(i == at ? c.b : vec({I(static_cast<int64_t>(i)), str("p")}));
      }
      const VMValue a = obj(SeqData{VVec::from_range(xs.begin(), xs.end()), SeqKind::Vector});
      const VMValue b = obj(SeqData{VVec::from_range(ys.begin(), ys.end()), SeqKind::Vector});
      const std::string what = std::string(c.what) + " at " + std::to_string(at);
      expect_eq(a, b, c.equal, what);
      EXPECT_EQ(heap.values_equal(a, b), c.structurally) << what;
      EXPECT_EQ(heap.values_equal(b, a), c.structurally) << what << " (swapped)";
    }
  }
}

TEST_F(EqualityTest, LargeMapsWithCanonicalKeys) {
  // Maps keyed by Ints, Floats, keywords and shared strings, built apart
  // in different orders.
  std::vector<VMValue> strings;
  for (int i = 0; i < 500; ++i) strings.push_back(str("k" + std::to_string(i)));
  VMap a = heap.empty_map(), b = a;
  for (int i = 0; i < 2000; ++i) {
    a.insert_inplace(I(i), I(i));
    a.insert_inplace(F(i + 0.5), vec({I(i)}));
    a.insert_inplace(Kw(static_cast<uint32_t>(i + 1)), strings[i % 500]);
  }
  for (int i = 1999; i >= 0; --i) {
    b.insert_inplace(Kw(static_cast<uint32_t>(i + 1)), str("k" + std::to_string(i % 500)));
    b.insert_inplace(F(i + 0.5), list({F(i)}));
    b.insert_inplace(I(i), F(i));
  }
  VMValue ma = obj(MapObj{a}), mb = obj(MapObj{b});
  expect_eq(ma, mb, true, "equal large maps");
  b.insert_inplace(I(1234), I(0));
  expect_eq(ma, obj(MapObj{b}), false, "one value differs");
  // A key that is equal but of another kind (1 against 1.0) is still found.
  VMap c = a.erase(I(7));
  c.insert_inplace(F(7.0), I(7));
  expect_eq(ma, obj(MapObj{c}), true, "7 against 7.0");
}

}  // namespace
}  // namespace qv

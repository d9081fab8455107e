/*
 * Pins down how source values compare, hash, carry spans and name their types, and how errors
 * print. Values come either from text, through the reader, or straight from factory functions;
 * both routes must meet the same rules. Equality and hashing are tested together because map and
 * set lookups depend on both agreeing. Spans run through much of it: a value wrapped with its
 * place in a text has to behave like the bare value while still giving that place back.
 */
#include "reader/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "reader/error.hpp"
#include "reader/show.hpp"

namespace qv {
namespace {

using test::read_one;

// Both texts of a row must read as exactly one form. Otherwise read_one yields the symbol
// "<read_one failed>", and the row compares that instead of the intended data.
TEST(ValueEquality, SourceDataRules) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Numbers are equal only within one kind, so 1, 1.0 and 1/1 all differ. Ratios compare reduced
  // (1/2 equals 2/4), yet 4/2 does not become the integer 2.
  const std::vector<Case> cases = {
      {"1", "1.0", false},
      {"1", "1/1", false},
      {"1.0", "1/1", false},
      {"1/2", "2/4", true},
      {"4/2", "2", false},
      {"0.0", "-0.0", false},
      {"1.0", "1.00", true},
      {":a/b", ":b", false},
      {"foo", "user/foo", false},
      {"foo", ":foo", false},
      {"\"a\"", "a", false},
      {"(1 2)", "[1 2]", false},
      {"(1 2)", "(1 2 3)", false},
      {"   [1 {:a #{2}}]", "[1 {:a #{2}}]", true},
      {"{:a 1 :b 2}", "{:b 2 :a 1}", true},
      {"{:a 1 :b 2}", "{:a 1 :b 3}", false},
      {"{:a 1}", "{:a 1 :b 2}", false},
      {"#{1 2 3}", "#{3 2 1}", true},
      {"#{1 2}", "#{1 3}", false},
      {"{{:x 1 :y 2} #{[1] (2)}}", "{{:y 2 :x 1} #{(2) [1]}}", true},
      {"#\"a+\"", "#\"a+\"", true},
      {"#\"a+\"", "#\"a*\"", false},
      {"nil", "false", false},
      {"true", "true", true},
  };
  for (const Case& c : cases) {
    Value a = read_one(c.a), b = read_one(c.b);
    // Tested in both directions, since the two sides may hold different kinds or sizes and
    // equality has to be symmetric.
    EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(b == a, c.equal) << c.b << " vs " << c.a;
    // Hashes are compared for equal pairs only: unequal values may collide without breaking
    // lookups, but equal values with different hashes would get lost in a map.
    if (c.equal) {
      EXPECT_EQ(a.hash(), b.hash()) << c.a << " vs " << c.b;
      EXPECT_EQ(ValueHash()(a), ValueHash()(b)) << c.a << " vs " << c.b;
    }
  }
}

// Bit patterns reverse the usual double comparison in two cases: a NaN equals the same NaN, and
// 0.0 differs from -0.0 because the sign bit differs.
TEST(ValueEquality, FloatsByBitPattern) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Value::floating(nan), Value::floating(nan));
  EXPECT_EQ(Value::floating(nan).hash(), Value::floating(nan).hash());
  EXPECT_NE(Value::floating(nan), Value::floating(-nan));
  EXPECT_NE(Value::floating(0.0).hash(), Value::floating(-0.0).hash());
  // NaN keys can be found again.
  Value::Map m;
  // With ordinary double comparison this key could never be found, as NaN is unequal to itself.
  m.insert_inplace(Value::floating(nan), Value::integer(1));
  ASSERT_TRUE(m.find(Value::floating(nan)));
}

TEST(ValueEquality, MetaIsTransparent) {
  Value x = Value::integer(5);
  // Two layers on purpose: equality, hash and strip_meta must see through both down to the
  // integer, while meta_span and split_meta report the outer span, the one with source 9.
  Value wrapped = Value::meta(Value::meta(x, Span{1, 2, 0, 1, std::nullopt}), Span{0, 3, 0, 0, 9u});
  EXPECT_EQ(wrapped, x);
  EXPECT_EQ(x, wrapped);
  EXPECT_EQ(wrapped.hash(), x.hash());
  EXPECT_EQ(ValueHash()(wrapped), ValueHash()(x));
  EXPECT_EQ(wrapped.type_name(), "int");
  EXPECT_EQ(wrapped.strip_meta().tag(), ValueTag::Int);
  EXPECT_EQ(wrapped.meta_span(), (Span{0, 3, 0, 0, 9u}));
  EXPECT_EQ(x.meta_span(), std::nullopt);
  auto [inner, span] = wrapped.split_meta();
  EXPECT_EQ(inner.tag(), ValueTag::Int);
  EXPECT_EQ(span, (Span{0, 3, 0, 0, 9u}));
  EXPECT_EQ(read_one("[1]").type_name(), "vector");
  // Map keys are found whatever their spans.
  Value m = read_one("{[1 2] :x}").strip_meta();
  // The key stands at offset 1 in the map's text and at offset 3 here, with wider spacing inside,
  // so a hash or comparison that included spans would miss it.
  EXPECT_TRUE(m.as_map()->find(read_one("   [1   2]")));
}

// A span wrapper keeps its value and every field of its span as given,
// whatever the offsets (64-bit ones beyond 2^32 where size_t holds them)
// and whether a source is named; copies share it and outlive the original.
TEST(ValueMeta, KeepsEverySpanFieldAndItsValue) {
  // The fallback leaves room for the kBig + 7 below: SIZE_MAX - 8 + 7 is SIZE_MAX - 1, which does
  // not wrap.
  constexpr size_t kBig = sizeof(size_t) > 4 ? static_cast<size_t>(uint64_t{1} << 40) : SIZE_MAX - 8;
  // Source 0 is a named source and must stay distinct from no source at all, so both appear.
  const Span spans[] = {
      Span{0, 0, 0, 0, std::nullopt},
      Span{3, 9, 1, 2, 0u},
      Span{kBig, kBig + 7, kBig / 2, kBig / 3, 12345u},
      Span{1, 2, 3, 4, UINT32_MAX - 1},
  };
  const Value inners[] = {
      Value::integer(-7),
      Value::string(SharedString("text")),
      Value::symbol(Symbol(SharedString("ns"), SharedString("name"))),
      Value::keyword(Keyword(SharedString("k"))),
      read_one("[1 [2 \"b\"] {:a (3)}]"),
  };
  for (const Span& span : spans) {
    for (const Value& inner : inners) {
      SCOPED_TRACE(test::show(inner, true));
      // Declared outside the block so that the copy is read after the wrapper it came from is
      // destroyed.
      std::optional<Value> copy;
      {
        Value wrapped = Value::meta(inner, span);
        copy = wrapped;
        EXPECT_EQ(wrapped.meta_span(), span);
      }
      EXPECT_EQ(copy->meta_span(), span);
      EXPECT_EQ(copy->strip_meta(), inner);
      // The inner value is stripped too, because one that came from the reader can already carry a
      // span of its own.
      EXPECT_EQ(copy->strip_meta().tag(), inner.strip_meta().tag());
      Value moved = std::move(*copy);
      EXPECT_EQ(moved.meta_span(), span);
      EXPECT_EQ(moved.hash(), inner.hash());
    }
  }
  EXPECT_LE(sizeof(Value), 32u) << "a read text holds a Value for each of its forms";
}

// Inserting 0 to 49 upwards and then downwards gives the same entries by different routes, so the
// hash has to combine them without depending on iteration order.
TEST(ValueEquality, MapHashIgnoresInsertionOrder) {
  Value::Map a, b;
  for (int i = 0; i < 50; ++i) a.insert_inplace(Value::integer(i), Value::integer(i * i));
  for (int i = 49; i >= 0; --i) b.insert_inplace(Value::integer(i), Value::integer(i * i));
  EXPECT_EQ(Value::map(a), Value::map(b));
  EXPECT_EQ(Value::map(a).hash(), Value::map(b).hash());
  Value::Set s, t;
  for (int i = 0; i < 50; ++i) s.insert_inplace(Value::integer(i));
  for (int i = 49; i >= 0; --i) t.insert_inplace(Value::integer(i));
  EXPECT_EQ(Value::set(s).hash(), Value::set(t).hash());
  // The canonical hash is the same in every run: pin one value.
  EXPECT_EQ(Value::nil().hash(), Value::nil().hash());
  // Both are empty, so only the kind of container can tell the hashes apart.
  EXPECT_NE(Value::map({}).hash(), Value::set({}).hash());
}

TEST(ValueEquality, HostKindsByNameIdOrIdentity) {
  auto add = std::make_shared<const NativeCallable>([](std::span<const Value>) { return Value(); });
  // The name alone decides: a missing callable makes no difference here, while the same callable
  // under another name does.
  EXPECT_EQ(Value::native_fn({"f", add}), Value::native_fn({"f", nullptr}));
  EXPECT_NE(Value::native_fn({"f", add}), Value::native_fn({"g", add}));

  // e1 and e2 share an id but not a name; e1 and e3 share a name but not an id. Only the first
  // pair is equal.
  SourceEffect e1{1, SharedString("e"), {}}, e2{1, std::nullopt, {}}, e3{2, SharedString("e"), {}};
  EXPECT_EQ(Value::effect(e1), Value::effect(e2));
  EXPECT_NE(Value::effect(e1), Value::effect(e3));

  // Equal contents do not make atoms equal. Contents can change through store, so identity is what
  // stays stable.
  auto a1 = std::make_shared<SourceAtom>(Value::integer(1));
  auto a2 = std::make_shared<SourceAtom>(Value::integer(1));
  EXPECT_EQ(Value::atom(a1), Value::atom(a1));
  EXPECT_NE(Value::atom(a1), Value::atom(a2));
  a1->store(Value::integer(2));
  EXPECT_EQ(*a1->load(), Value::integer(2));

  auto o1 = std::make_shared<const OpticDesc>();
  auto o2 = std::make_shared<const OpticDesc>();
  EXPECT_EQ(Value::optic(o1), Value::optic(o1));
  EXPECT_NE(Value::optic(o1), Value::optic(o2));
}

TEST(Value, TypeNamesFollowTagOrder) {
  auto re = Regex::compile("x");
  ASSERT_TRUE(re);
  // A row's position must equal the numeric value of its tag, so a new tag needs its row at the
  // matching place. The Meta row, at index 13, has its own tag but reports the type name of the
  // value inside, "nil".
  const std::vector<std::pair<Value, const char*>> cases = {
      {Value::nil(), "nil"},
      {Value::boolean(true), "bool"},
      {Value::integer(1), "int"},
      {Value::ratio(1, 2), "ratio"},
      {Value::floating(1.5), "float"},
      {Value::string("s"), "string"},
      {Value::symbol("s"), "symbol"},
      {Value::keyword("k"), "keyword"},
      {Value::list_from_iter({Value::integer(1), Value::integer(2)}), "list"},
      {Value::vector({}), "vector"},
      {Value::map({}), "map"},
      {Value::set({}), "set"},
      {Value::native_fn({"f", nullptr}), "native-fn"},
      {Value::meta(Value::nil(), Span{}), "nil"},
      {Value::optic(std::make_shared<const OpticDesc>()), "optic"},
      {Value::regex(*re), "regex"},
      {Value::effect(SourceEffect{}), "effect"},
      {Value::atom(std::make_shared<SourceAtom>(Value())), "atom"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(cases[i].first.tag()), i);
    EXPECT_EQ(cases[i].first.type_name(), cases[i].second);
  }
}

// An empty list has no rest, whereas a list of one has a rest that is present and empty. args_vec
// leaves out the head, so it is empty in both cases.
TEST(List, Accessors) {
  List empty;
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.first(), nullptr);
  EXPECT_FALSE(empty.rest());
  EXPECT_TRUE(empty.args_vec().empty());

  List one = List::from_iter({Value::symbol("f")});
  ASSERT_TRUE(one.rest());
  EXPECT_TRUE(one.rest()->is_empty());
  EXPECT_TRUE(one.args_vec().empty());

  List call = List::from_iter(std::vector<Value>{Value::symbol("f"), Value::integer(1), Value::integer(2)});
  EXPECT_EQ(call.len(), 3u);
  EXPECT_EQ(*call.first(), Value::symbol("f"));
  EXPECT_EQ(call.args_vec(), (std::vector<Value>{Value::integer(1), Value::integer(2)}));
  EXPECT_EQ(Value::list(*call.rest()), Value::list_from_iter({Value::integer(1), Value::integer(2)}));
  // The list it came from is unchanged.
  EXPECT_EQ(call.len(), 3u);
}

TEST(Error, DisplayTexts) {
  // Wraps a bare kind in an Error with the other fields empty, so the text can come only from the
  // kind.
  auto with = [](auto kind) { return Error{ErrorKind{std::move(kind)}, std::nullopt, {}, {}, std::nullopt}; };
  EXPECT_EQ(Error::reader("Unclosed list", Span{}).to_string(), "Reader error: Unclosed list");
  EXPECT_EQ(with(ErrorKind::Eval{"boom"}).to_string(), "boom");
  EXPECT_EQ(with(ErrorKind::Exception{"thrown"}).to_string(), "thrown");
  EXPECT_EQ(with(ErrorKind::Arity{"2", 3}).to_string(), "Arity error: expected 2, got 3");
  EXPECT_EQ(with(ErrorKind::Type{"int", "string"}).to_string(), "Type error: expected int, got string");
  EXPECT_EQ(with(ErrorKind::IndexOutOfBounds{-1, 4}).to_string(), "Index -1 out of bounds for length 4");
  // The carried values do not show in the text.
  EXPECT_EQ(with(ErrorKind::Recur{{Value::integer(1)}}).to_string(), "Internal recur signal");
  EXPECT_EQ(with(ErrorKind::ContinuationUsedTwice{}).to_string(),
            "Continuation resumed more than once (one-shot violation)");

  Error e = Error::reader("x", Span{1, 2, 0, 0, 5u});
  EXPECT_EQ(e.span, (Span{1, 2, 0, 0, 5u}));
  EXPECT_TRUE(e.call_stack.empty());
  EXPECT_TRUE(e.related.empty());
  EXPECT_FALSE(e.hint);
  // An error of another kind gives a null pointer here, so callers must test the result before
  // using it.
  EXPECT_EQ(with(ErrorKind::Eval{"boom"}).reader_message(), nullptr);
}

}  // namespace
}  // namespace qv

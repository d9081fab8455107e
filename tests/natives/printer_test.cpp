/*
 * Checks the two texts a value can be printed as: the display form, which shows strings raw, nil
 * as nothing and a collection as a bare tag, and the readable form, which quotes strings and
 * writes elements out. Tables of values go through one check that compares both forms. Values have
 * to be built on the fixture's own machine, because the printers look up names, objects and
 * variant types there. The last test prints nesting far too deep for a recursive printer.
 */
#include <cmath>
#include <limits>
#include <string>

#include "native_test_util.hpp"

namespace qv::testing {
namespace {

// The display text comes before the readable one. Both are strings, so an entry with the two
// swapped still compiles.
struct PrintCase {
  std::string label;
  VMValue value;
  std::string display, readable;
};

class PrinterTest : public NativeTest {
 protected:
  void check(const std::vector<PrintCase>& cases) const {
    for (const PrintCase& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(display(c.value), c.display);
      EXPECT_EQ(pr(c.value), c.readable);
    }
  }
};

TEST_F(PrinterTest, Scalars) {
  const double inf = std::numeric_limits<double>::infinity();
  // A float with no fraction prints without a point, so 3.0 looks like the integer 3. Negative
  // zero keeps its sign while NaN loses it, and 1e21 is written out in digits, not with an
  // exponent. A keyword prints as a colon and its name, so the name :x gives ::x.
  std::vector<PrintCase> cases = {
      {"nil", nil(), "", "nil"},
      {"true", B(true), "true", "true"},
      {"false", B(false), "false", "false"},
      {"int", I(-42), "-42", "-42"},
      {"int min", I(std::numeric_limits<int64_t>::min()), "-9223372036854775808",
       "-9223372036854775808"},
      {"integral float", F(3.0), "3", "3"},
      {"negative zero", F(-0.0), "-0", "-0"},
      {"zero", F(0.0), "0", "0"},
      {"tenth", F(0.1), "0.1", "0.1"},
      {"1e21", F(1e21), "1000000000000000000000", "1000000000000000000000"},
      {"1e-7", F(1e-7), "0.0000001", "0.0000001"},
      {"fraction", F(-123.25), "-123.25", "-123.25"},
      {"nan", F(std::nan("")), "NaN", "NaN"},
      {"negative nan", F(-std::nan("")), "NaN", "NaN"},
      {"inf", F(inf), "inf", "inf"},
      {"-inf", F(-inf), "-inf", "-inf"},
      {"ratio", Q(1, 2), "1/2", "1/2"},
      {"negative ratio", Q(-3, 4), "-3/4", "-3/4"},
      {"symbol", Y("a/b"), "a/b", "a/b"},
      {"keyword", K("a/b"), ":a/b", ":a/b"},
      {"keyword from text :x", K(":x"), "::x", "::x"},
      {"native", VMValue::native(3), "<native-fn>", "<native-fn>"},
  };
  check(cases);
}

TEST_F(PrinterTest, Strings) {
  // a " b \  ->  "a\"b\\"
  EXPECT_EQ(pr(S("a\"b\\")), "\"a\\\"b\\\\\"");
  // Four characters, one more backslash each for the quote and the backslash, and the two
  // enclosing quotes make 8.
  EXPECT_EQ(pr(S("a\"b\\")).size(), 8u);
  EXPECT_EQ(display(S("a\"b\\")), "a\"b\\");
  // The newline, the tab and the bytes of a UTF-8 letter come out unchanged; the quote and the
  // backslash are what gets escaped.
  EXPECT_EQ(pr(S("line\nnext\t\xC3\xA9")), "\"line\nnext\t\xC3\xA9\"");
  EXPECT_EQ(pr(S("")), "\"\"");
  EXPECT_EQ(display(S("")), "");
}

TEST_F(PrinterTest, EscapeString) {
  EXPECT_EQ(escape_string(""), "");
  EXPECT_EQ(escape_string("plain"), "plain");
  EXPECT_EQ(escape_string("\\"), "\\\\");
  EXPECT_EQ(escape_string("\""), "\\\"");
  EXPECT_EQ(escape_string("\\\""), "\\\\\\\"");  // backslash first, then the quote
  EXPECT_EQ(escape_string("\n\r\x01"), "\n\r\x01");
}

TEST_F(PrinterTest, Collections) {
  // The display form stops at the outermost collection, so the nested case is still just <seq>.
  std::vector<PrintCase> cases = {
      {"empty list", list({}), "<seq>", "()"},
      {"empty vector", vec({}), "<seq>", "[]"},
      {"empty set", set({}), "<set>", "#{}"},
      {"empty map", map({}), "<map>", "{}"},
      {"list", list({I(1), S("x"), nil()}), "<seq>", "(1 \"x\" nil)"},
      {"vector", vec({K("a"), F(2.5)}), "<seq>", "[:a 2.5]"},
      {"set", set({I(1)}), "<set>", "#{1}"},
      {"map", map({{K("a"), I(1)}}), "<map>", "{:a 1}"},
      {"nested", list({map({{K("k"), vec({I(1), vec({})})}})}), "<seq>", "({:k [1 []]})"},
  };
  check(cases);
  // Entries in the map's own order, no commas.
  std::string two = pr(map({{K("a"), I(1)}, {K("b"), I(2)}}));
  EXPECT_TRUE(two == "{:a 1 :b 2}" || two == "{:b 2 :a 1}") << two;
  std::string pair = pr(set({I(1), I(2)}));
  EXPECT_TRUE(pair == "#{1 2}" || pair == "#{2 1}") << pair;
}

TEST_F(PrinterTest, OpaqueObjects) {
  VMValue box_kw = obj(KeyBox{K("k")});
  VMValue box_str = obj(KeyBox{S("s\"")});
  VMValue box_box = obj(KeyBox{obj(KeyBox{vec({I(1)})})});
  // The readable form looks through a key box, even one inside another, while the display form
  // names the box. An effect's id prints as an unsigned number, so 0xFFFF0001 does not come out
  // negative. A freed element prints as <invalid> and the elements after it still follow.
  std::vector<PrintCase> cases = {
      {"closure", obj(Closure{}), "<fn>", "<fn>"},
      {"template", obj(ClosureTemplate{}), "<closure-template>", "<closure-template>"},
      {"continuation", obj(Box<Continuation>(Continuation{})), "<continuation>", "<continuation>"},
      {"atom", obj(AtomCell{I(1)}), "<atom>", "<atom>"},
      {"optic", obj(OpticKind{optic::Each{}}), "<optic>", "<optic>"},
      {"regex", obj(RegexObj{}), "<regex>", "<regex>"},
      {"effect", obj(Effect{3, std::nullopt, {}}), "<effect #3>", "<effect #3>"},
      {"builtin effect id", obj(Effect{0xFFFF0001, std::nullopt, {}}), "<effect #4294901761>",
       "<effect #4294901761>"},
      {"key box of keyword", box_kw, "<keybox>", ":k"},
      {"key box of string", box_str, "<keybox>", "\"s\\\"\""},
      {"key box of key box", box_box, "<keybox>", "[1]"},
      {"freed", freed(), "<invalid>", "<invalid>"},
      {"freed inside a vector", vec({freed(), I(1)}), "<seq>", "[<invalid> 1]"},
      {"freed inside a key box", obj(KeyBox{freed()}), "<keybox>", "<invalid>"},
  };
  check(cases);
}

TEST_F(PrinterTest, Variants) {
  TypeId pair = define_type("Pair", "Pair", {"a", "b"});
  TypeId empty = define_type("T", "V", {});
  TypeId shape = define_type("Shape", "Circle", {"r"});
  VMValue inner = variant(shape, {S("big")});
  // Fields are printed in the form asked for, so in the display form a vector field is <seq> and a
  // nil field leaves nothing after its colon. A nested variant is written out in both forms,
  // unlike a collection. Values beyond the declared field names are left out: with r alone
  // declared, the 2 does not appear.
  std::vector<PrintCase> cases = {
      {"no fields", variant(empty, {}), "#T/V", "#T/V"},
      {"one field", variant(shape, {I(1)}), "#Shape/Circle{r: 1}", "#Shape/Circle{r: 1}"},
      {"pair", variant(pair, {K("x"), vec({I(1), I(2)})}), "#Pair/Pair{a: :x, b: <seq>}",
       "#Pair/Pair{a: :x, b: [1 2]}"},
      {"nested variant", variant(pair, {inner, nil()}), "#Pair/Pair{a: #Shape/Circle{r: big}, b: }",
       "#Pair/Pair{a: #Shape/Circle{r: \"big\"}, b: nil}"},
      {"inside a vector", vec({inner}), "<seq>", "[#Shape/Circle{r: \"big\"}]"},
      {"more values than field names", variant(shape, {I(1), I(2)}), "#Shape/Circle{r: 1}",
       "#Shape/Circle{r: 1}"},
      {"unknown type", obj(VariantInstance::make(999, 0, {I(1)})), "<unknown-variant>",
       "<unknown-variant>"},
  };
  check(cases);
  // This instance is printed without being put on the heap; the last argument selects the readable
  // form when true.
  VariantInstance direct = VariantInstance::make(pair, 0, {S("s"), list({})});
  EXPECT_EQ(variant_to_string(vm, direct, true), "#Pair/Pair{a: \"s\", b: ()}");
  EXPECT_EQ(variant_to_string(vm, direct, false), "#Pair/Pair{a: s, b: <seq>}");
}

// The printers walk nesting with their own stack, not the C++ stack.
TEST_F(PrinterTest, DeeplyNestedData) {
  constexpr size_t kDepth = 1'000'000;
  // The innermost empty vector comes on top of the kDepth wrappers, hence kDepth + 1 opening and
  // as many closing brackets.
  VMValue v = vec({});
  for (size_t i = 0; i < kDepth; ++i) v = vec({v});
  std::string text = pr(v);
  ASSERT_EQ(text.size(), 2 * (kDepth + 1));
  EXPECT_EQ(text.find_first_not_of('['), kDepth + 1);
  // The opening brackets end at index kDepth, so four characters from kDepth - 1 span the
  // innermost two pairs.
  EXPECT_EQ(text.substr(kDepth - 1, 4), "[[]]");
  EXPECT_EQ(display(v), "<seq>");

  // The display form walks nested variants the same way.
  constexpr size_t kVariantDepth = 100'000;
  TypeId box = define_type("Box", "Box", {"v"});
  VMValue w = I(0);
  for (size_t i = 0; i < kVariantDepth; ++i) w = variant(box, {w});
  std::string shown = display(w);
  // Each level adds the 13 characters of its text without the value, and the innermost 0 adds one:
  // 1300001 in all.
  ASSERT_EQ(shown.size(), kVariantDepth * std::string("#Box/Box{v: }").size() + 1);
  EXPECT_TRUE(shown.starts_with("#Box/Box{v: #Box/Box{v: "));
  // The 0 stands just before the closing braces, one per level, at index 1200000.
  EXPECT_EQ(shown.find_last_not_of('}'), shown.size() - kVariantDepth - 1);
  EXPECT_EQ(shown[shown.size() - kVariantDepth - 1], '0');
}

}  // namespace
}  // namespace qv::testing

/*
 * Feeds texts to the reader and compares what comes back with hand-written expectations. Plain
 * cases sit in tables: a helper reads the text, renders the forms back to text and compares the
 * two, while the error tables compare the message and the byte span instead. The later tests drive
 * a Reader object directly: its options (dropped spans, unfilled literals, a budget) are set
 * first, then read_all runs, and after a stop take_stopped_parts hands over what had been read.
 * The budget tests rely on a counter that either lets the read finish or stops it at a chosen
 * payment.
 */
#include "reader/reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/stop_at_budget.hpp"
#include "reader/show.hpp"
#include "reader/teardown.hpp"

namespace qv {
namespace {

using test::read_one;
using test::read_show;
using test::show;

// One row of a table: the text to read and the rendering of its forms, joined by a space when
// there are several. An empty expectation means that the text holds no form.
struct FormCase {
  const char* text;
  const char* expected;
};

// With metas set, the rendering puts ^ before every value that carries a Meta wrapper, so one
// table can check data alone or data and wrapping together. A failed row does not end the loop, so
// one run reports all the wrong rows.
void check_forms(const std::vector<FormCase>& cases, bool metas = false) {
  for (const auto& c : cases) EXPECT_EQ(read_show(c.text, metas), c.expected) << "text: " << c.text;
}

// A quote, @, # or ^ inside a token belongs to it, but ~ ends it: a@b is one symbol, while a~b
// reads as the symbol a followed by (unquote b). Commas and Unicode spaces such as U+00A0, U+3000
// and U+2028 separate forms just as blanks do.
TEST(Reader, LiteralsAndWhitespace) {
  check_forms({
      {"", ""},
      {"  ; only a comment\n ,,\t ", ""},
      {"a,b", "a b"},
      {"1 ; x\n2", "1 2"},
      {"1;x", "1"},
      {"nil true false", "nil true false"},
      {"Nil TRUE nil?", "Nil TRUE nil?"},
      {"\u00a0a\u3000b\u2028", "a b"},
      {"(a)(b)", "(a) (b)"},
      {"a@b a'b a#b a:b \\a ^b a|b %& &", "a@b a'b a#b a:b \\a ^b a|b %& &"},
      {"a~b", "a (unquote b)"},
      {"\"x\"y", "\"x\" y"},
  });
}

TEST(Reader, Collections) {
  check_forms({
      {"(1 [2 {:a 1}] #{3})", "(1 [2 {:a 1}] #{3})"},
      {"()", "()"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"#{}", "#{}"},
      {"{:a 1 :a 2}", "{:a 2}"},
      {"#{1 1 2}", "#{1 2}"},
      {"{0.0 1 -0.0 2}", "{-0.0 2, 0.0 1}"},
      {"{1.0 1 1.00 2}", "{1.0 2}"},
      {"#{1 1.0 1/1}", "#{1 1.0 1/1}"},
      {"[(1 2) [1 2]]", "[(1 2) [1 2]]"},
  });
}

// A token splits at its first slash, and only when there is text on both sides: a/b/c gives
// namespace a and name b/c, while a/, /a and / stay whole. Only one leading colon is taken off a
// keyword, so ::a has the name :a and no namespace.
TEST(Reader, KeywordsAndNamespaces) {
  check_forms({{":a :a/b ::a :1 :/ :a/ :/a", ":a :a/b ::a :1 :/ :a/ :/a"}});
  Value k = read_one("::a").strip_meta();
  ASSERT_TRUE(k.as_keyword());
  EXPECT_FALSE(k.as_keyword()->ns);
  EXPECT_EQ(k.as_keyword()->name, ":a");

  struct Case {
    const char* token;
    // The null case is checked apart, since a missing namespace must be absent and not merely an
    // empty string.
    const char* ns;  // nullptr: none
    const char* name;
  };
  for (const Case& c : std::vector<Case>{
           {"a/b", "a", "b"}, {"/", nullptr, "/"}, {"a/", nullptr, "a/"}, {"/a", nullptr, "/a"},
           {"a/b/c", "a", "b/c"}, {"1/2/3", "1", "2/3"}, {"a/0", "a", "0"}, {"x", nullptr, "x"}}) {
    Value v = read_one(c.token).strip_meta();
    ASSERT_TRUE(v.as_symbol()) << c.token;
    const Symbol& s = *v.as_symbol();
    if (c.ns) {
      ASSERT_TRUE(s.ns) << c.token;
      EXPECT_EQ(*s.ns, c.ns);
    } else {
      EXPECT_FALSE(s.ns) << c.token;
    }
    EXPECT_EQ(s.name, c.name) << c.token;
  }
}

// A token that does not have the full shape of a number falls back to a symbol, and so does a
// decimal integer beyond 64 bits: 9223372036854775807 is an int, one more is a symbol. In a radix
// literal the sign may follow the r, so 2r-101 is -5, but -2r1 is a symbol. 36rZZ is 35 * 36 + 35
// = 1295. A ratio stays a ratio even when it reduces to a whole number, as 4/2 does to 2/1.
TEST(Reader, Numbers) {
  struct Case {
    const char* token;
    // The type is compared as well as the text, because a symbol prints just like the number it
    // resembles: 9223372036854775808 would look right either way.
    const char* type;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"0", "int", "0"}, {"+5", "int", "5"}, {"-12", "int", "-12"},
      {"-9223372036854775808", "int", "-9223372036854775808"},
      {"9223372036854775807", "int", "9223372036854775807"},
      {"9223372036854775808", "symbol", "9223372036854775808"},
      {"99999999999999999999", "symbol", "99999999999999999999"},
      {"-", "symbol", "-"}, {"+", "symbol", "+"},
      // radix
      {"2r1010", "int", "10"}, {"36rZZ", "int", "1295"}, {"36rzz", "int", "1295"},
      {"2r-101", "int", "-5"}, {"+2r11", "int", "3"}, {"16r+ff", "int", "255"},
      {"37r1", "symbol", "37r1"}, {"1r0", "symbol", "1r0"}, {"r5", "symbol", "r5"},
      {"for", "symbol", "for"}, {"-2r1", "symbol", "-2r1"},
      // hex
      {"0x1F", "int", "31"}, {"0X1f", "int", "31"}, {"0x-1F", "int", "-31"},
      {"0x7fffffffffffffff", "int", "9223372036854775807"},
      {"-0x10", "symbol", "-0x10"},
      // floats
      {"1e5", "float", "1e+05"}, {"1.", "float", "1.0"}, {".5", "float", "0.5"},
      {"-.5", "float", "-0.5"}, {"1E-2", "float", "0.01"}, {"-0.0", "float", "-0.0"},
      {"1e999", "float", "inf"}, {"-1e999", "float", "-inf"},
      {"e5", "symbol", "e5"}, {".", "symbol", "."}, {"inf", "symbol", "inf"},
      {"nan", "symbol", "nan"}, {"1.5x", "symbol", "1.5x"},
      // ratios
      {"1/2", "ratio", "1/2"}, {"2/4", "ratio", "1/2"}, {"4/2", "ratio", "2/1"},
      {"-3/-6", "ratio", "1/2"}, {"0/5", "ratio", "0/1"}, {"0/-5", "ratio", "0/1"},
      {"-1/2", "ratio", "-1/2"}, {"1/-2", "ratio", "-1/2"}, {"+3/9", "ratio", "1/3"},
      {"a/0", "symbol", "a/0"}, {"1/2/3", "symbol", "1/2/3"},
      // ratios at the edge of the 64-bit range are reduced exactly
      {"-9223372036854775808/-2", "ratio", "4611686018427387904/1"},
      {"-9223372036854775808/2", "ratio", "-4611686018427387904/1"},
      {"-9223372036854775808/1", "ratio", "-9223372036854775808/1"},
      {"-9223372036854775808/-9223372036854775808", "ratio", "1/1"},
      {"0/-9223372036854775808", "ratio", "0/1"},
      {"2/-9223372036854775808", "ratio", "-1/4611686018427387904"},
      {"9223372036854775807/-9223372036854775807", "ratio", "-1/1"},
  };
  for (const Case& c : cases) {
    Value v = read_one(c.token);
    EXPECT_EQ(v.type_name(), c.type) << c.token;
    EXPECT_EQ(show(v), c.expected) << c.token;
  }
}

TEST(Reader, Strings) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"("")", ""},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("\n\r\t")", "\n\r\t"},
      {"\"line\nbreak\"", "line\nbreak"},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u00E9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    Value v = read_one(c.text).strip_meta();
    ASSERT_TRUE(v.as_string()) << c.text;
    EXPECT_EQ(v.as_string()->str(), c.expected) << c.text;
  }
  // Invalid UTF-8 is read as U+FFFD, so read texts are always valid UTF-8.
  Value bad = read_one("\"a\xFF\"").strip_meta();
  // The single byte FF becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD, so the string
  // read can be longer than its source.
  EXPECT_EQ(bad.as_string()->str(), "a\xEF\xBF\xBD");
}

// ~@ is splicing only when the two characters touch; with a space between them, ~ @x is an unquote
// of a deref. A discard drops the next real form, and discards nest: in #_ #_ a b c the inner one
// takes a, the outer one then takes b, and c is left. A quote also looks past a discard, so '#_a b
// quotes b.
TEST(Reader, ReaderMacrosAndDiscards) {
  check_forms({
      {"'x", "(quote x)"},
      {"@x", "(deref x)"},
      {"`x", "(syntax-quote x)"},
      {"~x", "(unquote x)"},
      {"~@x", "(unquote-splicing x)"},
      {"~ @x", "(unquote (deref x))"},
      {"''x", "(quote (quote x))"},
      {"'#_a b", "(quote b)"},
      {"[1 #_2]", "[1]"},
      {"#_1", ""},
      {"1 #_2", "1"},
      {"#_ #_ a b c", "c"},
      {"(a #_(b c) d)", "(a d)"},
      {"{:a #_:b 1}", "{:a 1}"},
      {"#x\"/a/b\"", "(xpath \"/a/b\")"},
  });
}

// In the expected texts ^ marks a wrapped value. The quote, fn and xpath symbols and the parameter
// vector have no place of their own in the text, so they are bare. In #(+ % 1) the wrapper sits on
// the whole fn form and the body list is bare, while the rewritten %1 keeps the wrapper of the %
// it came from.
TEST(Reader, MetaWrapping) {
  // Every form read from the text is wrapped; synthesised parts are not.
  check_forms(
      {
          {"[1 (a)]", "^[^1 ^(^a)]"},
          {"{:a 1}", "^{^:a ^1}"},
          {"#{x}", "^#{^x}"},
          {"'x", "^(quote ^x)"},
          {"~@x", "^(unquote-splicing ^x)"},
          {"#x\"q\"", "^(xpath \"q\")"},
          {"#(+ % 1)", "^(fn [%1] (^+ ^%1 ^1))"},
      },
      /*metas=*/true);
}

// Being quoted is a state that must end with the quoted form: in [1 '2 3] only the 2 is bare. A
// syntax-quote inside a quote turns wrapping on for its contents alone, so in '[1 `[2] 3] the [2]
// is wrapped and the 3 after it is bare again.
TEST(Reader, QuotedDataIsNotWrapped) {
  // Forms quoted as data are never compiled, so they go unwrapped; the
  // quote form itself and symbols keep their places, and so does everything
  // inside a syntax-quote (whose unquoted parts are code), nested quotes
  // included.
  check_forms(
      {
          {"'1", "^(quote 1)"},
          {"'[1 \"a\" :k nil true 1.5 1/2 x]", "^(quote [1 \"a\" :k nil true 1.5 1/2 ^x])"},
          {"'{:a [1 (f 2)]}", "^(quote {:a [1 (^f 2)]})"},
          {"''1", "^(quote (quote 1))"},
          {"[1 '2 3]", "^[^1 ^(quote 2) ^3]"},
          {"`[1 '2 ~(f 3)]", "^(syntax-quote ^[^1 ^(quote ^2) ^(unquote ^(^f ^3))])"},
          {"'`[1]", "^(quote (syntax-quote ^[^1]))"},
          {"'[1 `[2] 3]", "^(quote [1 (syntax-quote ^[^2]) 3])"},
          {"#(f '[1 %])", "^(fn [%1] (^f ^(quote [1 ^%1])))"},
          {"'1 2", "^(quote 1) ^2"},
      },
      /*metas=*/true);
}

// The parameter list runs from %1 to the highest index used, so #(f %2) takes two parameters
// though it uses only the second. % alone means %1, even with a namespace before it, and %& adds
// the rest parameter. %0 is left as an ordinary symbol and adds no parameter.
TEST(Reader, AnonymousFunctions) {
  check_forms({
      {"#(+ % 1)", "(fn [%1] (+ %1 1))"},
      {"#(f %2)", "(fn [%1 %2] (f %2))"},
      {"#(apply f %&)", "(fn [& %&] (apply f %&))"},
      {"#(g)", "(fn [] (g))"},
      {"#(f %0)", "(fn [] (f %0))"},
      {"#(f % %3 %&)", "(fn [%1 %2 %3 & %&] (f %1 %3 %&))"},
      {"#(f ns/%)", "(fn [%1] (f %1))"},
      {"#(f [%] {:k %2} #{%3})", "(fn [%1 %2 %3] (f [%1] {:k %2} #{%3}))"},
      // the inner function's parameters count for the outer one too
      {"#(f #(g %) %2)", "(fn [%1 %2] (f (fn [%1] (g %1)) %2))"},
      {"#(f #(g %&))", "(fn [& %&] (f (fn [& %&] (g %&))))"},
      {"#(f #(g #(h %3)))", "(fn [%1 %2 %3] (f (fn [%1 %2 %3] (g (fn [%1 %2 %3] (h %3))))))"},
      // a fn written out in the body is rewritten like any other form
      {"#(map (fn [x] (+ x %)) %2)", "(fn [%1 %2] (map (fn [x] (+ x %1)) %2))"},
  });
  // 255 is the highest index accepted; the table of dispatch errors shows 256 failing. Item 1 of
  // the fn list is the parameter vector, which the reader makes itself, so it is looked at without
  // stripping a wrapper.
  Value v = read_one("#(f %255)").strip_meta();
  const Value& params = *v.as_list()->get(1);
  ASSERT_TRUE(params.as_vector());
  EXPECT_EQ(params.as_vector()->size(), 255u);
  EXPECT_EQ(show(params.as_vector()->back()), "%255");
}

// An anonymous-function literal reads as the same form with spans, without
// them, and left unfilled (its maps then filled): a written (fn ...) in it
// is rewritten like any other form, never taken for a nested literal, and
// the entries that a map literal's later equal keys replace are neither in
// the form nor counted among its parameters.
TEST(Reader, AnonymousFunctionsReadAlikeWithOrWithoutSpans) {
  // The rows with repeated map keys show when parameters are counted. In #(f {:a %3 :a %1}) the
  // entry with %3 is replaced, so the function takes one parameter, and a replaced %300 does not
  // even raise the error for too large an index.
  const FormCase cases[] = {
      {"#(list % (fn [x] %))", "(fn [%1] (list %1 (fn [x] %1)))"},
      {"#(list (fn [x] %2))", "(fn [%1 %2] (list (fn [x] %2)))"},
      {"#(f (fn [%1] %3))", "(fn [%1 %2 %3] (f (fn [%1] %3)))"},
      {"#(f (fn [y] (fn [z] %&)))", "(fn [& %&] (f (fn [y] (fn [z] %&))))"},
      {"#(f #(g %2) (fn [y] %))", "(fn [%1 %2] (f (fn [%1 %2] (g %2)) (fn [y] %1)))"},
      {"'#(f (fn [] %))", "(quote (fn [%1] (f (fn [] %1))))"},
      {"#(f '(fn [x] %))", "(fn [%1] (f (quote (fn [x] %1))))"},
      {"(fn [%1] %2)", "(fn [%1] %2)"},
      {"#(vector {:a % :a 1})", "(fn [] (vector {:a 1}))"},
      {"#(f {:a %3 :a %1})", "(fn [%1] (f {:a %1}))"},
      {"#(f {:a %& :a 1} %)", "(fn [%1] (f {:a 1} %1))"},
      {"#(f {:a %300 :a 1})", "(fn [] (f {:a 1}))"},
      {"#(f {:a 1 :b %2 :a %})", "(fn [%1 %2] (f {:a %1, :b %2}))"},
      {"#(f {{:k % :k 1} %2 {:k 1} 3})", "(fn [] (f {{:k 1} 3}))"},
      {"#(f [{:a % :a 1}] #{{:b %2 :b 2}})", "(fn [] (f [{:a 1}] #{{:b 2}}))"},
      {"#(f #{% %1})", "(fn [%1] (f #{%1}))"},
      {"#(f #(g {:a %2 :a %}))", "(fn [%1] (f (fn [%1] (g {:a %1}))))"},
  };
  for (const FormCase& c : cases) {
    // Mode 0 reads with spans, mode 1 without them, and mode 2 without them and with map and set
    // literals left unfilled.
    for (int mode = 0; mode < 3; ++mode) {
      Reader r(c.text);
      if (mode > 0) r.drop_spans();
      if (mode > 1) r.keep_items_unfilled();
      auto forms = r.read_all();
      ASSERT_TRUE(forms) << c.text << " " << forms.error().to_string();
      ASSERT_EQ(forms->size(), 1u) << c.text;
      // All three modes go through filled, so it must also hand back a form that has nothing left
      // to fill without changing what it says.
      EXPECT_EQ(show(Reader::filled(forms->front())), c.expected) << c.text << " read in mode " << mode;
    }
  }
}

// An index too big for 64 bits gives UINT64_MAX rather than wrapping round to a small number, so
// it still counts as too large when compared with the limit. Leading zeros are accepted, and
// anything but digits after the % gives no index.
TEST(Reader, PercentIndex) {
  EXPECT_EQ(reader::parse_percent_index("%1"), 1u);
  EXPECT_EQ(reader::parse_percent_index("%007"), 7u);
  EXPECT_EQ(reader::parse_percent_index("%99999999999999999999999"), UINT64_MAX);
  EXPECT_FALSE(reader::parse_percent_index("%"));
  EXPECT_FALSE(reader::parse_percent_index("%&"));
  EXPECT_FALSE(reader::parse_percent_index("%1a"));
  EXPECT_FALSE(reader::parse_percent_index("a1"));
}

// The divisor of INT64_MIN and 0 is 2^63, which fits only an unsigned result. A reduced ratio has
// a positive denominator, so INT64_MIN/-1 and 1/INT64_MIN would each need +2^63 as an int64_t and
// give nullopt. INT64_MIN/-2 does fit, as 2^62 over 1, because it is reduced before it is judged.
TEST(Reader, RatioReduction) {
  EXPECT_EQ(reader::gcd_i64(INT64_MIN, 0), uint64_t{1} << 63);
  EXPECT_EQ(reader::gcd_i64(-12, 18), 6u);
  EXPECT_EQ(reader::reduce_ratio(INT64_MIN, -1), std::nullopt);
  EXPECT_EQ(reader::reduce_ratio(1, INT64_MIN), std::nullopt);
  EXPECT_EQ(reader::reduce_ratio(INT64_MIN, -2), (Ratio{int64_t{1} << 62, 1}));
  EXPECT_EQ(reader::reduce_ratio(-6, -4), (Ratio{3, 2}));
}

// Only a backslash directly before a quote is dropped; any other goes to the regex unchanged, as
// in \d+. In the third case the first backslash is copied and the second is used up by the quote
// after it, so the literal ends at the last quote and the pattern is a backslash and a quote.
TEST(Reader, RegexLiterals) {
  struct Case {
    const char* text;
    const char* pattern;
  };
  for (const Case& c : std::vector<Case>{
           {R"(#"a\"b")", "a\"b"},
           {R"(#"\d+")", "\\d+"},
           {R"(#"\\"")", "\\\""},
           {R"(#"")", ""},
       }) {
    Value v = read_one(c.text).strip_meta();
    ASSERT_TRUE(v.as_regex()) << c.text;
    EXPECT_EQ((*v.as_regex())->pattern(), c.pattern) << c.text;
  }
}

TEST(Reader, Spans) {
  auto forms = reader::read_str("a\n  b");
  ASSERT_TRUE(forms);
  EXPECT_EQ((*forms)[1].meta_span(), (Span{4, 5, 1, 2, std::nullopt}));

  // A column counts characters: é is two bytes.
  forms = reader::read_str("\xC3\xA9 x");
  ASSERT_TRUE(forms);
  EXPECT_EQ((*forms)[1].meta_span(), (Span{3, 4, 0, 2, std::nullopt}));

  // A carriage return is an ordinary character; only a line feed ends a line.
  forms = reader::read_str("(a\r\n  bc)");
  ASSERT_TRUE(forms);
  EXPECT_EQ(forms->front().meta_span(), (Span{0, 9, 0, 0, std::nullopt}));
  const List& l = *forms->front().strip_meta().as_list();
  EXPECT_EQ(l.get(0)->meta_span(), (Span{1, 2, 0, 1, std::nullopt}));
  EXPECT_EQ(l.get(1)->meta_span(), (Span{6, 8, 1, 2, std::nullopt}));

  // Reader macros and dispatch forms start at their first character; the
  // form after a discard covers that form alone.
  forms = reader::read_str(" 'x #(f) #_1 2 ;c\n#x\"q\"");
  ASSERT_TRUE(forms);
  ASSERT_EQ(forms->size(), 4u);
  EXPECT_EQ((*forms)[0].meta_span(), (Span{1, 3, 0, 1, std::nullopt}));
  EXPECT_EQ((*forms)[0].strip_meta().as_list()->get(1)->meta_span(), (Span{2, 3, 0, 2, std::nullopt}));
  EXPECT_EQ((*forms)[1].meta_span(), (Span{4, 8, 0, 4, std::nullopt}));
  EXPECT_EQ((*forms)[2].meta_span(), (Span{13, 14, 0, 13, std::nullopt}));
  EXPECT_EQ((*forms)[3].meta_span(), (Span{18, 23, 1, 0, std::nullopt}));

  // The source id reaches every span.
  forms = reader::read_str_with_source("[x]", 7);
  ASSERT_TRUE(forms);
  EXPECT_EQ(forms->front().meta_span()->source_id, 7u);
  EXPECT_EQ(forms->front().strip_meta().as_vector()->front().meta_span()->source_id, 7u);
}

// read_form must return a form, so running out of text is an error here, whereas reading all the
// forms of such a text gives an empty result. The span is empty and sits at the end of the text,
// byte 11.
TEST(Reader, ReadFormAtEnd) {
  Reader r("  ; nothing");
  auto f = r.read_form();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), "Reader error: Unexpected EOF");
  EXPECT_EQ(f.error().span, (Span{11, 11, 0, 0, std::nullopt}));
}

// Here start and end are byte offsets with an exclusive end; equal values mark a point, such as
// the place of an unexpected token. The text is a std::string because the nesting cases build
// theirs at run time.
struct ErrorCase {
  std::string text;
  std::string message;
  size_t start, end;
};

void check_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    auto r = reader::read_str_with_source(c.text, 3);
    ASSERT_FALSE(r) << "text: " << c.text;
    const Error& e = r.error();
    ASSERT_TRUE(e.reader_message()) << c.text;
    EXPECT_EQ(*e.reader_message(), c.message) << "text: " << c.text;
    // The id 3 passed to the read must come back in the span. Line and column stay 0 even when the
    // fault lies on a later line, as with the unclosed vector at byte 4 of its text; an error is
    // located by its byte offsets alone.
    EXPECT_EQ(e.span, (Span{c.start, c.end, 0, 0, 3u})) << "text: " << c.text;
    EXPECT_TRUE(e.call_stack.empty() && e.related.empty() && !e.hint);
  }
}

// An unclosed form is reported from its opening character to the end of the text, and the
// innermost one wins: with four forms open in the last row, the error is the string at byte 10. A
// wrong or stray closer is a point at the closer itself, also when a discard finds it in place of
// a form.
TEST(ReaderErrors, StructureAndTokens) {
  check_errors({
      {")", "Unexpected token", 0, 0},
      {"(1 ]", "Unexpected token", 3, 3},
      {"x }", "Unexpected token", 2, 2},
      {"'", "Unexpected EOF", 1, 1},
      {"'  ", "Unexpected EOF", 3, 3},
      {"(quote", "Unclosed list", 0, 6},
      {"a\n  [1 2", "Unclosed vector", 4, 8},
      {"{:a", "Unclosed map", 0, 3},
      {"{:a 1 :b}", "Map literal requires even number of forms", 0, 9},
      {":", "Invalid keyword", 0, 1},
      {"(:)", "Invalid keyword", 1, 2},
      {"[#_]", "Unexpected token", 3, 3},
      {"#_", "Unexpected EOF", 2, 2},
      {"[\"abc", "Unclosed string", 1, 5},
      {"(a (b [c {\"x", "Unclosed string", 10, 12},
  });
}

// Some beginnings commit a token to being a number, so these rows fail where others fall back to
// symbols: after 0x, or after a valid radix and an r, bad or missing digits are errors. That is
// why 3rd fails, as d is no digit in base 3, while 37r1 is a symbol because 37 is no valid radix.
TEST(ReaderErrors, Numbers) {
  check_errors({
      {"x 1/0", "Division by zero in ratio literal", 2, 5},
      {"-5/0", "Division by zero in ratio literal", 0, 4},
      {"0x", "Invalid hex literal", 0, 2},
      {"0xG", "Invalid hex literal", 0, 3},
      {"0x8000000000000000", "Invalid hex literal", 0, 18},
      {"3rd", "Invalid radix literal", 0, 3},
      {"10r", "Invalid radix literal", 0, 3},
      {"2r2", "Invalid radix literal", 0, 3},
      {"-9223372036854775808/-1", "Ratio literal out of range", 0, 23},
      {"1/-9223372036854775808", "Ratio literal out of range", 0, 22},
  });
}

// The span runs from the opening quote to just past the character that settled the failure. In the
// row with u12 before the closing quote, that quote is taken where a hex digit should stand, so
// the end is 6; with Z as the first digit it is 4. Surrogates are refused only after all four
// digits, at 7.
TEST(ReaderErrors, StringsAndEscapes) {
  check_errors({
      {"\"abc", "Unclosed string", 0, 4},
      {"\"ab\\", "Invalid escape", 0, 4},
      {"\"a\\xb\"", "Unsupported escape", 0, 4},
      {"\"\\u12\"", "Invalid unicode escape", 0, 6},
      {"\"\\u12", "Invalid unicode escape", 0, 5},
      {"\"\\uZ000\"", "Invalid unicode escape", 0, 4},
      {"\"\\ud800\"", "Invalid unicode code point", 0, 7},
      {"\"\\uDFFF\"", "Invalid unicode code point", 0, 7},
  });
}

// An unclosed set, regex or anonymous function starts its span at the bracket or quote after the
// #, while an unknown macro is marked at the # alone. Too large an index is marked at the % symbol
// itself, however deep it lies and even inside quoted data.
TEST(ReaderErrors, Dispatch) {
  check_errors({
      {"#", "Unsupported reader macro", 0, 1},
      {"#a", "Unsupported reader macro", 0, 1},
      {" #!x", "Unsupported reader macro", 1, 2},
      {"#xy", "Expected string after #x", 2, 2},
      {"#x", "Expected string after #x", 2, 2},
      {"#{1", "Unclosed set", 1, 3},
      {"#\"abc", "Unclosed regex", 1, 5},
      {"#\"a\\\"", "Unclosed regex", 1, 5},
      {"#(f", "Unclosed anonymous fn", 1, 3},
      {"#(f %256)", "Anonymous fn parameter index too large", 4, 8},
      {"#(f [%99999999999999999999999])", "Anonymous fn parameter index too large", 5, 29},
      {"#(#(f %1000))", "Anonymous fn parameter index too large", 6, 11},
      {"#(f '[1 {:a (g %300)}])", "Anonymous fn parameter index too large", 15, 19},
  });
  auto r = reader::read_str("x #\"(\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().span, (Span{3, 6, 0, 0, std::nullopt}));
  const std::string msg = r.error().to_string();
  // Only the beginning of the message is fixed; the rest describes the bad pattern in words this
  // test does not pin down, so it need only be non-empty.
  EXPECT_EQ(msg.rfind("Reader error: Invalid regex: ", 0), 0u) << msg;
  EXPECT_GT(msg.size(), std::string("Reader error: Invalid regex: ").size());
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The offsets follow from counting every form as a level, not just brackets. In the {:k row, map
// number k (from 0) starts at byte 4k and its key is one level deeper, so the key of map max - 1
// is the first form too deep, at 4 * (max - 1) + 1 = 4 * max - 3. A run of discards gets one
// further than the others, hence 2 * max + 2.
TEST(ReaderErrors, DeepNestingIsAnOrderlyError) {
  const size_t max = Reader::kMaxDepth;
  // Exactly the limit reads; one more level fails at the first form too deep.
  auto ok = reader::read_str(repeat("(", max) + repeat(")", max));
  ASSERT_TRUE(ok);
  check_errors({
      {repeat("(", max + 1) + repeat(")", max + 1), "Nesting too deep", max, max},
      {repeat("[", 100000), "Nesting too deep", max, max},
      {repeat("'", 100000) + "x", "Nesting too deep", max, max},
      {repeat("#_", 100000) + "x", "Nesting too deep", 2 * max + 2, 2 * max + 2},
      {repeat("#(", 100000), "Nesting too deep", 2 * max, 2 * max},
      {repeat("#{", 100000), "Nesting too deep", 2 * max, 2 * max},
      {repeat("{:k ", 100000), "Nesting too deep", 4 * max - 3, 4 * max - 3},
      {repeat("@~`", 100000), "Nesting too deep", max, max},
  });
  // A value at the limit can be compared, hashed and dropped.
  auto again = reader::read_str(repeat("(", max) + repeat(")", max));
  // The same text is read a second time so that the comparison has two separately built values to
  // walk down to the last level.
  ASSERT_TRUE(again);
  EXPECT_EQ((*ok)[0], (*again)[0]);
  EXPECT_EQ((*ok)[0].hash(), (*again)[0].hash());
  // One level fewer than the limit, because f and % inside the innermost function are a level
  // deeper than the function itself.
  auto fns = reader::read_str(repeat("#(f % ", max - 1) + repeat(")", max - 1));
  EXPECT_TRUE(fns);
}

// Texts of many small forms: the numbers 0 to n-1, at the top level or in
// one vector; and one long string.
std::string numbers(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::to_string(i) + " ";
  return out;
}

// A budget of SIZE_MAX is never used up, so it only counts the payments. The result must equal
// that of a read without a budget.
TEST(ReaderBudget, PaysAsItReadsAndReadsTheSame) {
  const std::string texts[] = {numbers(100000), "[" + numbers(100000) + "]",
                               "\"" + std::string(3 * kTextChunk, 'x') + "\"", "(a [b {:c #{1}}])"};
  for (const std::string& text : texts) {
    testing::StopAt budget(SIZE_MAX);
    Reader r(text);
    r.set_budget(&budget);
    auto forms = r.read_all();
    ASSERT_TRUE(forms);
    auto plain = reader::read_str(text);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*forms, *plain);
    // A payment a chunk of text, give or take the forms that cross a
    // chunk's end.
    const size_t chunks = text.size() / kTextChunk;
    // For the short last text chunks is 0, so it must be read without any payment.
    EXPECT_LE(budget.payments, chunks) << text.substr(0, 20);
    // The slack is added on the left instead of being subtracted from chunks, since these are
    // unsigned and 0 - 1 would wrap to a huge number.
    EXPECT_GE(budget.payments + 1 + chunks / 100, chunks) << text.substr(0, 20);
  }
}

// The text of a map of n entries {0 0 1 1 ...}, or of a set of n elements.
std::string int_map(size_t n) { return "{" + numbers(2 * n) + "}"; }
// numbers leaves a space after the last number, which is harmless before the closing brace.
std::string int_set(size_t n) { return "#{" + numbers(n) + "}"; }

TEST(ReaderBudget, PaysForTheEntriesOfMapsAndSets) {
  // Both texts hold the numbers 0 to 39999, as 20000 pairs or as 40000 elements. One lower bound
  // serves both, so it counts only 20000 entries.
  for (const std::string& text : {int_map(20000), int_set(40000)}) {
    testing::StopAt budget(SIZE_MAX);
    Reader r(text);
    r.set_budget(&budget);
    auto forms = r.read_all();
    ASSERT_TRUE(forms);
    ASSERT_EQ(forms->size(), 1u);
    // The text's payments, and one for every CountingPayer::kEvery entries.
    EXPECT_GE(budget.payments, text.size() / kTextChunk - 2 + 20000 / CountingPayer::kEvery) << text.substr(0, 2);
  }
}

// The stop comes at the first payment, about one chunk into the text.
TEST(ReaderBudget, AStopEndsTheReadAndKeepsWhatWasRead) {
  struct Case {
    std::string text;
    // False for the string: half a string is no form, so nothing of it is kept.
    bool numbers_kept;  // the numbers read before the stop are kept
  };
  const Case cases[] = {
      {numbers(100000), true},
      {"[" + numbers(100000) + "]", true},
      {"[[" + numbers(100000) + "]]", true},
      {"\"" + std::string(3 * kTextChunk, 'x') + "\"", false},
  };
  for (const Case& c : cases) {
    testing::StopAt budget(1);
    Reader r(c.text);
    r.set_budget(&budget);
    auto forms = r.read_all();
    ASSERT_FALSE(forms);
    EXPECT_EQ(forms.error().to_string(), "Reader error: Read stopped");
    std::vector<Value> kept = r.take_stopped_parts();
    if (!c.numbers_kept) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    // A stopped vector is kept whole, with what it had read.
    std::vector<Value> parts;
    // The lambda is handed itself as self, since it cannot name itself while being defined. It
    // flattens nested vectors, so that all the number cases, bare or in one or two vectors, end as
    // the same flat list.
    auto add = [&](auto& self, const Value& v) -> void {
      if (const Value::Vector* items = v.as_vector()) {
        for (const Value& x : *items) self(self, x);
      } else {
        parts.push_back(v);
      }
    };
    for (const Value& v : kept) add(add, v);
    // Every number wholly read before the first payment, in order.
    ASSERT_GT(parts.size(), 500u);
    for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(show(parts[i], false), std::to_string(i));
    // The numbers kept must account for nearly the whole first chunk. The 2 stands for the opening
    // brackets of the doubly nested case, which use up text but are not in the list.
    EXPECT_GE(numbers(parts.size()).size() + 2, kTextChunk);
    // The 8 leaves room for a number that crosses the end of the chunk.
    EXPECT_LE(numbers(parts.size()).size(), kTextChunk + 8);
  }
  // A read that is not stopped keeps nothing.
  testing::StopAt budget(1);
  // This read fails because the list is unclosed. The text is too short to reach a payment, so the
  // budget plays no part and there are no stopped parts.
  Reader r("(");
  r.set_budget(&budget);
  EXPECT_FALSE(r.read_all());
  EXPECT_TRUE(r.take_stopped_parts().empty());
}

// Left unfilled, a map or set literal reads as its forms in the order of
// the text; filled gives what the reader makes of it. Nothing read from
// text passes for an unfilled literal, and an odd map is still an error.
TEST(Reader, MapsAndSetsLeftUnfilled) {
  struct Case {
    const char* text;
    bool map;
    // An unfilled literal nested in another shows as a list of a native function and a vector of
    // its items, repeats included.
    const char* items;
    const char* filled;
  };
  const Case cases[] = {
      {"{1 :a 2 :b 1 :c}", true, "[1 :a 2 :b 1 :c]", "{1 :c, 2 :b}"},
      {"#{3 1 3}", false, "[3 1 3]", "#{1 3}"},
      {"{}", true, "[]", "{}"},
      {"#{{1 2 1 3} [#{4 4}]}", false, "[(<native-fn> [1 2 1 3]) [(<native-fn> [4 4])]]",
       "#{[#{4}] {1 3}}"},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    r.drop_spans();
    r.keep_items_unfilled();
    auto forms = r.read_all();
    ASSERT_TRUE(forms) << c.text;
    auto u = Reader::unfilled_items(forms->front());
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->kind, c.map ? Reader::Unfilled::Map : Reader::Unfilled::Set) << c.text;
    EXPECT_EQ(show(Value::vector(*u->items), false), c.items) << c.text;
    EXPECT_EQ(show(Reader::filled(forms->front()), false), c.filled) << c.text;
    EXPECT_TRUE(Reader::filled(forms->front()) == read_one(c.text)) << c.text;
  }
  // The first two texts have the same shape as an unfilled literal, a list of a head and a vector,
  // but their head is a symbol. A native function cannot be written in text, which keeps the two
  // apart.
  for (const char* text : {"(x [1 2])", "(map [1 2])", "[1 2]", "1"}) {
    Reader r(text);
    r.keep_items_unfilled();
    auto forms = r.read_all();
    ASSERT_TRUE(forms) << text;
    EXPECT_FALSE(Reader::unfilled_items(forms->front())) << text;
  }
  // The count is checked during the read itself and does not wait for filled: three items are
  // refused even though the map is never built.
  Reader odd("[{1 2 3}]");
  odd.keep_items_unfilled();
  auto forms = odd.read_all();
  ASSERT_FALSE(forms);
  EXPECT_EQ(forms.error().to_string(), "Reader error: Map literal requires even number of forms");
}

TEST(ReaderBudget, AStopWhileAMapOrSetIsBuiltKeepsItsEntries) {
  struct Case {
    std::string text;
    size_t entries;
  };
  // The map lies inside a vector and the set at the top level, so the stop is tried both within an
  // enclosing form and without one.
  for (const Case& c : {Case{"[" + int_map(30000) + "]", 30000}, Case{int_set(60000), 60000}}) {
    const std::string& text = c.text;
    // The text pays about a payment a chunk; then the hashing of the keys a
    // payment every CountingPayer::kEvery entries, then the placing of them
    // as often, where the stop falls.
    testing::StopAt budget(text.size() / kTextChunk + c.entries / CountingPayer::kEvery + 3);
    Reader r(text);
    r.set_budget(&budget);
    auto forms = r.read_all();
    ASSERT_FALSE(forms);
    EXPECT_EQ(forms.error().to_string(), "Reader error: Read stopped");
    // The map or set so far is kept, with the items not yet in it.
    std::vector<Value> kept = r.take_stopped_parts();
    size_t in_coll = 0;
    for (const Value& v : kept) {
      if (const Value::Map* m = v.as_map()) in_coll += m->size();
      if (const Value::Set* s = v.as_set()) in_coll += s->size();
    }
    EXPECT_GT(in_coll, 0u) << text.substr(0, 2);
    EXPECT_LT(in_coll, c.entries / 2) << text.substr(0, 2);
    // Each entry not yet placed leaves at least one item of its own, and the half-built map or set
    // is one part more, hence strictly greater.
    EXPECT_GT(kept.size(), c.entries - in_coll) << text.substr(0, 2);
    // The items already in the map or set are not kept again: every part
    // kept is a whole form (these have spans), and freeing them goes through.
    for (const Value& v : kept)
      if (const auto* meta = v.as_meta()) {
        ASSERT_TRUE(meta->holds_value()) << text.substr(0, 2);
      }
    testing::StopAt never(SIZE_MAX);
    EXPECT_TRUE(free_in_steps(kept, never));
    EXPECT_TRUE(kept.empty());
  }
}

// A map or set literal holds what inserting its items one by one, in order,
// gives: the same entries in the same iteration order (which the host's
// dicts and the machine's maps follow), the later of equal keys' entries,
// the earlier of equal elements.
void expect_same_entries(const Value& got, const Value& want) {
  // The value read is stripped because it may carry a wrapper; the expected one is built by hand
  // and has none. The sizes are compared before the loop, as the second iterator moves in step
  // with the first and would otherwise run past its end.
  if (const Value::Map* m = got.strip_meta().as_map()) {
    const Value::Map* w = want.as_map();
    ASSERT_TRUE(w);
    ASSERT_EQ(m->size(), w->size());
    auto it = w->begin();
    for (const auto& [k, v] : *m) {
      ASSERT_EQ(show(k, true), show(it->first, true));
      ASSERT_EQ(show(v, true), show(it->second, true));
      ++it;
    }
    return;
  }
  const Value::Set* s = got.strip_meta().as_set();
  const Value::Set* w = want.as_set();
  ASSERT_TRUE(s && w);
  ASSERT_EQ(s->size(), w->size());
  auto it = w->begin();
  for (const Value& e : *s) ASSERT_EQ(show(e, true), show(*it++, true));
}

TEST(Reader, MapAndSetLiteralsHoldWhatInsertsInOrderGive) {
  std::string ints, strs, dups, mixed, nested;
  for (int i = 0; i < 40000; ++i) {
    ints += std::to_string(i) + " " + std::to_string(i) + " ";
    strs += "\"k" + std::to_string(i) + "\" [" + std::to_string(i) + "] ";
    dups += std::to_string(i % 5000) + " " + std::to_string(i) + " ";
  }
  // Each key from 0 to 4999 has already come eight times; this gives every seventh one below 3000
  // yet another value, so the last of many must win.
  for (int i = 0; i < 3000; i += 7) dups += std::to_string(i) + " :last ";
  // These keys look alike across types, such as 1, 1.0, "1" and :1, or [1] and (1), while 1 and
  // 1.0 come back at the end as true repeats.
  mixed = "1 :a 1.0 :b 1/2 :c 0 :d -0.0 :e \"1\" :f :1 :g [1] :h (1) :i {1 2} :j #{1} :k nil :l 1 :m 1.0 :n";
  for (int i = 0; i < 3000; ++i) nested += "{" + std::to_string(i) + " #{" + std::to_string(i % 3) + "}} " +
                                           std::to_string(i) + " ";
  for (const std::string* items : {&ints, &strs, &dups, &mixed, &nested}) {
    for (bool spans : {false, true}) {
      SCOPED_TRACE(items->substr(0, 20) + (spans ? " with spans" : ""));
      // The items read as a vector (at the same places), inserted one by one.
      auto items_of = [&](const std::string& open) {
        const std::string text = open + *items + "]";
        Reader as_vector(text);
        if (!spans) as_vector.drop_spans();
        auto v = as_vector.read_all();
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns
        // one. A failed read yields an empty vector instead.
        EXPECT_TRUE(v);
        return v ? *v->front().strip_meta().as_vector() : Value::Vector();
      };
      // The opening has as many characters as that of the literal, one for { and two for #{, so
      // each item lies at the same byte and gets the same span in both readings.
      const Value::Vector for_map = items_of("["), for_set = items_of("[ ");
      Value::Map want_map;
      for (size_t i = 0; i + 1 < for_map.size(); i += 2) want_map.insert_inplace(for_map[i], for_map[i + 1]);
      Value::Set want_set;
      for (const Value& x : for_set) want_set.insert_inplace(x);
      for (const auto& [text, want] : {std::pair{"{" + *items + "}", Value::map(want_map)},
                                       std::pair{"#{" + *items + "}", Value::set(want_set)}}) {
        Reader r(text);
        if (!spans) r.drop_spans();
        auto got = r.read_all();
        ASSERT_TRUE(got);
        expect_same_entries(got->front(), want);
      }
    }
  }
}

TEST(Reader, DroppedSpansReadTheSameData) {
  const std::string text = "[1 (2 \"three\" {:k [4 5] 1 2 1 3}) #{6 [7]} {\"m\" (8)} 'x #(+ % 1)] :a/b";
  Reader r(text);
  r.drop_spans();
  auto bare = r.read_all();
  ASSERT_TRUE(bare);
  auto with = reader::read_str(text);
  ASSERT_TRUE(with);
  // Equality looks through the wrappers, so bare and wrapped forms compare equal; the walk below
  // is what shows that the wrappers are gone.
  EXPECT_EQ(*bare, *with);
  // No Meta anywhere.
  auto check = [](auto& self, const Value& v) -> void {
    ASSERT_FALSE(v.is_meta());
    if (const Value::Vector* xs = v.as_vector()) for (const Value& x : *xs) self(self, x);
    if (const List* xs = v.as_list()) for (const Value& x : *xs) self(self, x);
    if (const Value::Set* xs = v.as_set()) for (const Value& x : *xs) self(self, x);
    if (const Value::Map* m = v.as_map())
      for (const auto& [k, x] : *m) self(self, k), self(self, x);
  };
  for (const Value& v : *bare) check(check, v);
  // Errors are the same too.
  Reader bad("[1 {:a}]");
  bad.drop_spans();
  auto e = bad.read_all();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "Reader error: Map literal requires even number of forms");
}

}  // namespace
}  // namespace qv

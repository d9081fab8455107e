// String natives: subs, string-length, split, join, format, the trims,
// starts-with?, ends-with?, the case mappings, symbol, keyword, name,
// namespace, and the limit on the size of built texts.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/stop_at_budget.hpp"
#include "native_test_util.hpp"
#include "natives/text_builder.hpp"

namespace qv::testing {
namespace {

const int64_t kMax = std::numeric_limits<int64_t>::max();
const std::string kExpectedString = "error: Type error: expected a string";

std::string arity(int expected, int got) {
  return "error: Wrong number of arguments: expected " + std::to_string(expected) + ", got " + std::to_string(got);
}

class StringNativeTest : public NativeTest {
 protected:
  void check(std::string_view native, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(native) + ": " + c.label);
      EXPECT_EQ(run(native, c.args), c.expected);
    }
  }
};

TEST_F(StringNativeTest, Subs) {
  check("subs", {
      {"middle", {S("héllo"), I(1), I(3)}, "\"él\""},
      {"to the end", {S("héllo"), I(2)}, "\"llo\""},
      {"start after end", {S("héllo"), I(4), I(2)}, "\"\""},
      {"start past the length", {S("héllo"), I(10)}, "\"\""},
      {"end past the length", {S("héllo"), I(3), I(99)}, "\"lo\""},
      {"whole 64-bit bounds", {S("héllo"), I(kMax), I(kMax)}, "\"\""},
      {"largest end", {S("héllo"), I(0), I(kMax)}, "\"héllo\""},
      {"four-byte character", {S("a😀b"), I(1), I(2)}, "\"😀\""},
      {"empty", {S(""), I(0)}, "\"\""},
      {"extra arguments ignored", {S("abc"), I(1), I(2), K("x")}, "\"b\""},
      {"negative start", {S("abc"), I(-1)}, "error: Type error: start must be non-negative"},
      {"negative end", {S("abc"), I(0), I(-1)}, "error: Type error: end must be non-negative"},
      {"float start", {S("abc"), F(1.0)}, "error: Type error: start must be integer"},
      {"nil end", {S("abc"), I(0), nil()}, "error: Type error: end must be integer"},
      {"not a string", {K("abc"), I(0)}, "error: Type error: subs requires a string"},
      {"string checked first", {I(1), K("x")}, "error: Type error: subs requires a string"},
      {"freed string", {freed(), I(0)}, "error: Type error: subs requires a string"},
      {"one argument", {S("abc")}, arity(2, 1)},
  });
}

TEST_F(StringNativeTest, StringLength) {
  check("string-length", {
      {"characters, not bytes", {S("héllo")}, "5"},
      {"four-byte character", {S("😀")}, "1"},
      {"empty", {S("")}, "0"},
      {"extra arguments ignored", {S("ab"), I(1)}, "2"},
      {"not a string", {list({})}, "error: Type error: string-length requires a string"},
      {"no argument", {}, arity(1, 0)},
  });
}

TEST_F(StringNativeTest, Split) {
  check("split", {
      {"empty pieces kept", {S("a,b,,c"), S(",")}, "[\"a\" \"b\" \"\" \"c\"]"},
      {"every character", {S("abc"), S("")}, "[\"\" \"a\" \"b\" \"c\" \"\"]"},
      {"characters, not bytes", {S("hé"), S("")}, "[\"\" \"h\" \"é\" \"\"]"},
      {"empty text", {S(""), S(",")}, "[\"\"]"},
      {"empty text and separator", {S(""), S("")}, "[\"\" \"\"]"},
      {"longer separator", {S("aXXbXXXc"), S("XX")}, "[\"a\" \"b\" \"Xc\"]"},
      {"separator at both ends", {S(",a,"), S(",")}, "[\"\" \"a\" \"\"]"},
      {"no occurrence", {S("abc"), S(";")}, "[\"abc\"]"},
      {"text not a string", {I(1), S(",")}, kExpectedString},
      {"separator not a string", {S("a"), I(1)}, kExpectedString},
      {"three arguments", {S("a"), S(","), S(",")}, arity(2, 3)},
  });
}

TEST_F(StringNativeTest, Join) {
  check("join", {
      {"display forms", {S("-"), list({I(1), S("x"), K("k")})}, "\"1-x-:k\""},
      {"vector", {S(", "), vec({S("a"), nil(), F(2.5), vec({})})}, "\"a, , 2.5, <seq>\""},
      {"nil", {S("-"), nil()}, "\"\""},
      {"empty", {S("-"), vec({})}, "\"\""},
      {"one element", {S("-"), vec({S("a")})}, "\"a\""},
      {"set", {S("-"), set({I(1)})}, "error: Type error: join requires a sequence"},
      {"map", {S("-"), map({})}, "error: Type error: join requires a sequence"},
      {"string", {S("-"), S("abc")}, "error: Type error: join requires a sequence"},
      {"separator checked first", {I(1), set({})}, kExpectedString},
      {"one argument", {S("-")}, arity(2, 1)},
  });
}

TEST_F(StringNativeTest, Format) {
  check("format", {
      {"directives", {S("%d items, %s left%"), I(3), K("x")}, "\"3 items, :x left%\""},
      {"values run out", {S("%s and %s"), S("a")}, "\"a and \""},
      {"percent", {S("100%%")}, "\"100%\""},
      {"no numeric formatting", {S("%d %f"), F(2.5), I(1)}, "\"2.5 1\""},
      {"display forms", {S("[%s][%s][%s]"), nil(), vec({I(1)}), S("q")}, "\"[][<seq>][q]\""},
      {"unknown directives stay", {S("%x %5d %"), I(1)}, "\"%x %5d %\""},
      {"directive after a multibyte character", {S("é%sé"), I(7)}, "\"é7é\""},
      {"values left over", {S("x"), I(1), I(2)}, "\"x\""},
      {"format not a string", {I(1)}, kExpectedString},
      {"no argument", {}, arity(1, 0)},
  });
}

TEST_F(StringNativeTest, Trims) {
  const std::string spaces = " \t\n\r\v\f\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
                             "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  const std::string zwsp = "\xE2\x80\x8B";  // U+200B: no white space
  check("trim", {
      {"both ends", {S(spaces + "a b" + spaces)}, "\"a b\""},
      {"not white space", {S(zwsp + "a" + zwsp)}, "\"" + zwsp + "a" + zwsp + "\""},
      {"all white space", {S(spaces)}, "\"\""},
      {"empty", {S("")}, "\"\""},
      {"not a string", {K("a")}, kExpectedString},
      {"no argument", {}, arity(1, 0)},
      {"two arguments", {S("a"), S("b")}, arity(1, 2)},
  });
  check("triml", {{"left only", {S(spaces + "a b" + spaces)}, "\"a b" + spaces + "\""},
                  {"all white space", {S(spaces)}, "\"\""}});
  check("trimr", {{"right only", {S(spaces + "a b" + spaces)}, "\"" + spaces + "a b\""},
                  {"all white space", {S(spaces)}, "\"\""},
                  {"ends with a multibyte letter", {S(" é")}, "\" é\""}});
}

TEST_F(StringNativeTest, StartsAndEndsWith) {
  check("starts-with?", {
      {"prefix", {S("abc"), S("ab")}, "true"},
      {"empty prefix", {S("abc"), S("")}, "true"},
      {"longer prefix", {S("ab"), S("abc")}, "false"},
      {"not a prefix", {S("abc"), S("bc")}, "false"},
      {"prefix not a string", {S("abc"), K("a")}, kExpectedString},
      {"one argument", {S("abc")}, arity(2, 1)},
  });
  check("ends-with?", {
      {"suffix", {S("abc"), S("bc")}, "true"},
      {"empty suffix", {S("abc"), S("")}, "true"},
      {"not a suffix", {S("abc"), S("ab")}, "false"},
      {"text not a string", {nil(), S("a")}, kExpectedString},
  });
}

TEST_F(StringNativeTest, CaseMappings) {
  check("upper-case", {
      {"longer than its input", {S("straße")}, "\"STRASSE\""},
      {"extra arguments ignored", {S("a"), I(1)}, "\"A\""},
      {"not a string", {K("a")}, kExpectedString},
      {"no argument", {}, arity(1, 0)},
  });
  check("lower-case", {
      {"final sigma", {S("ΟΔΟΣ")}, "\"οδος\""},
      {"two characters", {S("İ")}, "\"i̇\""},
      {"not a string", {I(1)}, kExpectedString},
  });
}

TEST_F(StringNativeTest, SymbolsAndKeywords) {
  check("symbol", {
      {"slash stays in the text", {S("a/b")}, "a/b"},
      {"not a string", {K("a")}, kExpectedString},
      {"no argument", {}, arity(1, 0)},
  });
  check("keyword", {
      {"leading colon kept", {S(":a")}, "::a"},
      {"plain", {S("k")}, ":k"},
      {"not a string", {Y("a")}, kExpectedString},
  });
  NativeResult sym = call("symbol", {S("a/b")});
  ASSERT_TRUE(sym);
  ASSERT_TRUE(sym->is_symbol());
  EXPECT_EQ(sym->id(), vm.interner.intern("a/b"));
  EXPECT_EQ(run("namespace", {*sym}), "\"a\"");
}

TEST_F(StringNativeTest, NameAndNamespace) {
  check("name", {
      {"after the last slash", {Y("a/b/c")}, "\"c\""},
      {"keyword", {K("ns/k")}, "\"k\""},
      {"leading slash", {K("/x")}, "\"x\""},
      {"no slash", {Y("plain")}, "\"plain\""},
      {"only a slash", {Y("/")}, "\"/\""},
      {"trailing slash", {Y("a/")}, "\"\""},
      {"string", {S("p/q")}, "\"p/q\""},
      {"not a name", {I(1)}, "error: Type error: name requires a symbol, keyword, or string"},
      {"no argument", {}, arity(1, 0)},
  });
  check("namespace", {
      {"before the last slash", {Y("a/b/c")}, "\"a/b\""},
      {"keyword", {K("ns/k")}, "\"ns\""},
      {"leading slash", {K("/x")}, "nil"},
      {"no slash", {Y("plain")}, "nil"},
      {"only a slash", {Y("/")}, "nil"},
      {"trailing slash", {Y("a/")}, "\"a\""},
      {"string", {S("p/q")}, "error: Type error: namespace requires a symbol or keyword"},
  });
  // A string is its own name: the same value, not a copy.
  VMValue s = S("p/q");
  NativeResult r = call("name", {s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key(), s.key());
}

// String results are new objects, not hash-consed, even when nothing changed.
TEST_F(StringNativeTest, ResultsAreNewStrings) {
  VMValue s = S("abc");
  const std::vector<std::pair<std::string_view, std::vector<VMValue>>> calls = {
      {"subs", {s, I(0)}}, {"trim", {s}}, {"upper-case", {S("ABC")}}, {"format", {s}}, {"join", {S(""), vec({s})}},
  };
  for (const auto& [native, args] : calls) {
    SCOPED_TRACE(native);
    NativeResult r = call(native, args);
    ASSERT_TRUE(r && r->is_heap());
    EXPECT_NE(r->key(), s.key());
    EXPECT_FALSE(vm.heap.content_hash(r->key()).has_value());
  }
}

// A text that would not fit in memory is refused with an orderly error: a
// value whose shared parts unfold to 2^40 elements, texts of many large
// pieces from the natives that build them, and a replacement repeated at
// every character. (PrintingStopsNearTheLimit below unfolds small leaves.)
TEST_F(StringNativeTest, TextsBeyondTheLimitFail) {
  const std::string too_large = "error: Value error: string too large";
  // Leaves of a mebibyte reach the limit quickly.
  VMValue mib = S(std::string(size_t{1} << 20, 'x'));
  TypeId t = define_type("T", "T", {"a", "b"});
  VMValue v = variant(t, {mib, mib});
  for (int i = 0; i < 40; ++i) v = variant(t, {v, v});
  EXPECT_EQ(run("str", {v}), too_large);

  const size_t pieces = kMaxTextBytes / (size_t{1} << 20) + 1;
  std::vector<VMValue> many(pieces, mib);
  VMValue many_vec = vm.make_seq(VVec::from_range(many.begin(), many.end()), SeqKind::Vector);
  std::vector<VMValue> format_args = many;
  std::string directives;
  for (size_t i = 0; i < pieces; ++i) directives += "%s";
  format_args.insert(format_args.begin(), S(directives));
  EXPECT_EQ(run("join", {S(""), many_vec}), too_large);
  EXPECT_EQ(run("format", format_args), too_large);
  const std::string piece(17000, 'x');  // 17001 copies of 17000 bytes
  EXPECT_EQ(run("replace", {S(piece), S(""), S(piece)}), too_large);
}

// The printers stop soon after the limit however much the shared parts of a
// value unfold, in both forms.
TEST_F(StringNativeTest, PrintingStopsNearTheLimit) {
  TypeId t = define_type("T", "T", {"a", "b"});
  VMValue v = variant(t, {S("leaf"), nil()});
  VMValue seq = vec({S("leaf")});
  for (int i = 0; i < 40; ++i) {
    v = variant(t, {v, v});
    seq = list({seq, seq});
  }
  // (The display form of a list is a placeholder.)
  for (auto [x, pr] : {std::pair{v, false}, std::pair{v, true}, std::pair{seq, true}}) {
    std::string out = "prefix";
    EXPECT_FALSE(append_printed(vm, x, pr, out, 1000));
    EXPECT_GT(out.size(), 1000u);
    EXPECT_LT(out.size(), 1100u);
    EXPECT_EQ(out.rfind("prefix", 0), 0u);  // appended to what was there
  }
  std::string out;
  EXPECT_TRUE(append_printed(vm, vec({I(1), S("a")}), true, out, 9));
  EXPECT_EQ(out, "[1 \"a\"]");
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// Long texts are walked and copied a chunk at a time: what lies across a
// chunk's edge (a character of several bytes, white space, a character to
// escape, a directive) comes out as it would in one piece.
TEST_F(StringNativeTest, LongTextsAcrossChunks) {
  const std::string a(4095, 'a');
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string mixed = a;
  for (int i = 0; i < 3000; ++i) mixed += i % 3 ? emoji : "\xC3\xA9";
  EXPECT_EQ(run("string-length", {S(mixed)}), std::to_string(4095 + 3000));

  const std::string spaces(10000, ' ');
  EXPECT_EQ(run("trim", {S(spaces + "x y" + spaces)}), "\"x y\"");
  EXPECT_EQ(run("trimr", {S("a \x80")}), "\"a \x80\"");  // a stray byte is no white space
  EXPECT_EQ(run("trimr", {S(mixed + " \xE3\x80\x80")}), "\"" + mixed + "\"");

  // Four bytes to escape at the first chunk's edge and at the text's end.
  std::string quoted = a + "\"\\" + a + "\\";
  EXPECT_EQ(display(*call("pr-str", {S(quoted)})), "\"" + a + "\\\"\\\\" + a + "\\\\\"");
  EXPECT_EQ(display(*call("str", {S(mixed), nil(), S(a), I(7)})), mixed + a + "7");

  std::string format = a + "%s" + a + "%%" + a + "%d";
  EXPECT_EQ(display(*call("format", {S(format), S("X"), I(5)})), a + "X" + a + "%" + a + "5");

  // subs counts characters across chunks: bounds at, around and past the
  // edges of the first chunks, in the ASCII part and among the wide ones.
  std::vector<size_t> starts;  // byte offset of each character of mixed
  for (size_t pos = 0; pos < mixed.size();) {
    starts.push_back(pos);
    pos += static_cast<unsigned char>(mixed[pos]) >= 0xF0 ? 4 : static_cast<unsigned char>(mixed[pos]) >= 0xC0 ? 2 : 1;
  }
  auto offset = [&](size_t n) { return n < starts.size() ? starts[n] : mixed.size(); };
  for (auto [from, to] : std::vector<std::pair<size_t, size_t>>{
           {0, 4095}, {4094, 4097}, {4095, 4096}, {4095, 6000}, {1, 7094}, {5000, 5001}, {5000, 7095},
           {7094, 7095}, {3000, 9000}, {7095, 7096}}) {
    std::string want = mixed.substr(offset(from), offset(to) - offset(from));
    EXPECT_EQ(display(*call("subs", {S(mixed), I(static_cast<int64_t>(from)), I(static_cast<int64_t>(to))})), want)
        << from << ".." << to;
  }
  EXPECT_EQ(display(*call("subs", {S(mixed), I(4100)})), mixed.substr(offset(4100)));
}

// A built text becomes its string a chunk at a time, paying as its appends
// did: a stop during that copy fails it.
TEST(TextBuilder, TheFinalCopyPaysAndStops) {
  const std::string piece(10 * kTextChunk, 'x');
  auto build = [&](TextBuilder& out) { return out.append(piece) && out.append('y') && out.append(piece); };
  StopAt never(SIZE_MAX);
  TextBuilder whole(&never);
  ASSERT_TRUE(build(whole));
  const size_t appended = never.payments;
  auto text = whole.shared();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), piece + "y" + piece);
  EXPECT_GE(never.payments - appended, 20u);
  StopAt during_copy(appended + 5);
  TextBuilder stopped(&during_copy);
  ASSERT_TRUE(build(stopped));
  EXPECT_FALSE(stopped.shared());
  EXPECT_TRUE(during_copy.stopped());
}

// Each runs for a long while inside one native over a long text, and the
// host's first check stops it there with the host's error.
TEST_F(StringNativeTest, LongNativesStopAtTheHostsHalt) {
  const std::string line = "lorem42 ";
  std::string text;
  for (int i = 0; i < 8'000'000; ++i) text += line;  // 64 MB
  VMValue big = S(text);
  VMValue spaces = S(std::string(64'000'000, ' '));
  const std::vector<std::pair<const char*, std::vector<VMValue>>> calls = {
      {"str", {big, big, big}},
      {"pr-str", {big}},
      {"trim", {spaces}},
      {"format", {big, I(1)}},
      {"string-length", {big}},
      {"subs", {big, I(63'000'000), I(63'000'001)}},
      {"replace", {big, S("lorem"), S("ipsum!")}},
      {"replace", {big, S(""), S("-")}},
      {"replace-first", {big, S("zz"), S("-")}},
  };
  for (const auto& [name, args] : calls) {
    vm.host.hook = []() -> Result<void, VMError> { return fail(VMError::value_error("stopped by the host")); };
    {
      HostPoll::Evaluation evaluation(vm.host);
      EXPECT_EQ(run(name, args), "error: Value error: stopped by the host") << name;
    }
    vm.host.hook = nullptr;
  }
  EXPECT_EQ(run("string-length", {big}), std::to_string(text.size()));
}

}  // namespace
}  // namespace qv::testing

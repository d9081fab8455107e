// Regular-expression natives: re-pattern, re-find, re-matches, re-seq,
// replace and replace-first.
#include <re2/re2.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native_test_util.hpp"
#include "reader/regex.hpp"

namespace qv::testing {
namespace {

// Checks the regex natives by running each on tables of arguments and comparing the printed
// result, or the printed error text, with a fixed string. Patterns become regex objects through
// re-pattern first, so the cases also cover compilation. Two later parts go beyond tables: one
// stops long searches through the host hook, the other compares replace and re-find with a slow
// reference walk over generated patterns and texts.
const std::string kExpectedString = "error: Type error: expected a string";
const std::string kExpectedRegex = "error: Type error: expected a regex";

class RegexNativeTest : public NativeTest {
 protected:
  // A regular-expression object made by re-pattern.
  VMValue R(std::string_view pattern) {
    // A pattern that does not compile is reported here with its error, and nil stands in for it,
    // so the rest of the table still runs.
    NativeResult r = call("re-pattern", {S(pattern)});
    EXPECT_TRUE(r) << pattern << ": " << (r ? "" : r.error().display());
    return r ? *r : nil();
  }
  void check(std::string_view native, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(native) + ": " + c.label);
      EXPECT_EQ(run(native, c.args), c.expected);
    }
  }
};

TEST_F(RegexNativeTest, RePattern) {
  VMValue re = R("a(b)c");
  const RegexObj* obj = vm.object_as<RegexObj>(re);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->regex->pattern(), "a(b)c");
  EXPECT_EQ(pr(re), "<regex>");
  // The text after the prefix is the engine's own message, which ends with the offending part of
  // the pattern.
  EXPECT_EQ(run("re-pattern", {S("(")}), "error: Value error: invalid regex: missing ): (");
  check("re-pattern", {
      {"not a string", {K("a")}, kExpectedString},
      {"no argument", {}, "error: Wrong number of arguments: expected 1, got 0"},
      {"two arguments", {S("a"), S("b")}, "error: Wrong number of arguments: expected 1, got 2"},
  });
}

TEST_F(RegexNativeTest, ReFind) {
  // The engine's \B works on ASCII word characters and byte positions. In "aéa" the bytes are a at
  // 0, é at 1 and 2, a at 3, so \B holds only at offset 2, in the middle of é, and the answer must
  // be nil. The case with two integers has both arguments wrong and pins which error wins.
  check("re-find", {
      {"first match", {R("\\d+"), S("ab12cd345")}, "\"12\""},
      {"no match", {R("\\d+"), S("abc")}, "nil"},
      {"groups do not change the result", {R("(a)(b)?"), S("xa")}, "\"a\""},
      {"Unicode digits", {R("\\d+"), S("x٣٤y")}, "\"٣٤\""},
      {"Unicode word", {R("\\w+"), S("¡héllo!")}, "\"héllo\""},
      {"empty match", {R("x*"), S("abc")}, "\"\""},
      {"no empty match inside a character", {R("\\B"), S("aéa")}, "nil"},
      {"empty match after a character", {R("é\\B"), S("aé!")}, "\"é\""},
      {"string as regex", {S("a"), S("a")}, kExpectedRegex},
      {"freed regex", {freed(), S("a")}, kExpectedRegex},
      {"regex checked first", {I(1), I(2)}, kExpectedRegex},
      {"text not a string", {R("a"), K("a")}, kExpectedString},
      {"one argument", {R("a")}, "error: Wrong number of arguments: expected 2, got 1"},
  });
}

TEST_F(RegexNativeTest, ReMatches) {
  // A match has to cover the whole text, not just be the engine's first choice: a|ab prefers "a"
  // in a plain search, but on "ab" the other branch must be taken. In \Qa+\E+ the quoted text is
  // a+ and the last + repeats only its final character, so "a++" matches. In the flag group cases
  // the repetition applies to the item before the group.
  check("re-matches", {
      {"whole text", {R("\\d+"), S("123")}, "\"123\""},
      {"part only", {R("\\d+"), S("123a")}, "nil"},
      {"anchored group must reach the end", {R("a|ab"), S("ab")}, "\"ab\""},
      {"no skipped line feed", {R("\\d+"), S("123\n")}, "nil"},
      {"multi-line flag inside", {R("(?m)a$"), S("a")}, "\"a\""},
      {"empty", {R("x*"), S("")}, "\"\""},
      // The pattern itself is anchored: an unclosed \Q quotes no anchor.
      {"unclosed quote", {R("\\Qab"), S("ab")}, "\"ab\""},
      {"unclosed quote, more text", {R("\\Qa"), S("ab")}, "nil"},
      {"quote with a repetition", {R("\\Qa+\\E+"), S("a++")}, "\"a++\""},
      {"flag group repeated", {R(".(?i)+"), S("😀😀")}, "\"😀😀\""},
      {"flag groups and a counted repetition", {R("é(?s)(?-m){2,3}"), S("ééé")}, "\"ééé\""},
      {"longer than the bound", {R("é(?s){2,3}"), S("éééé")}, "nil"},
      {"not a regex", {S("a"), S("a")}, kExpectedRegex},
      {"text not a string", {R("a"), nil()}, kExpectedString},
  });
  VMValue s = S("123");
  NativeResult r = call("re-matches", {R("\\d+"), s});
  // key() is read below, so the value has to be a heap object first. The match equals the whole
  // input, the case in which handing back the argument would go unnoticed by a comparison of text.
  ASSERT_TRUE(r && r->is_heap());
  EXPECT_NE(r->key(), s.key());  // a new string
}

TEST_F(RegexNativeTest, ReSeq) {
  // An empty match that touches the end of the previous match is dropped: a* on "baa" gives "" at
  // 0 and "aa" at 1 to 3, but nothing at 3. \B on "aé😀!" holds between characters at byte offsets
  // 3, 7 and 8, hence three empty strings. ^a matches once because later searches still see the
  // text before them.
  check("re-seq", {
      {"all matches", {R("\\d"), S("a1b2")}, "(\"1\" \"2\")"},
      {"no match", {R("\\d"), S("xyz")}, "()"},
      {"empty match not after a match", {R("a*"), S("baa")}, "(\"\" \"aa\")"},
      {"empty matches advance by characters", {R(""), S("hé😀")}, "(\"\" \"\" \"\" \"\")"},
      {"empty then non-empty", {R("x*"), S("éx")}, "(\"\" \"x\")"},
      {"Unicode words", {R("\\w+"), S("héllo, wörld_1 ٣٤!")}, "(\"héllo\" \"wörld_1\" \"٣٤\")"},
      {"anchor holds at the start only", {R("^a"), S("aaa")}, "(\"a\")"},
      {"flag group repeated", {R("\\w(?i)+"), S(std::string(1020, '!') + "aaaaaaaaa")}, "(\"aaaaaaaaa\")"},
      {"flag groups repeated, counted", {R("[ab](?s)(?m){1,12}"), S(std::string(1021, '!') + "abababab!")},
       "(\"abababab\")"},
      {"no empty match inside a character", {R("\\B"), S("aé😀!")}, "(\"\" \"\" \"\")"},
      {"not a regex", {S("a"), S("a")}, kExpectedRegex},
      {"text not a string", {R("a"), I(1)}, kExpectedString},
  });
}

TEST_F(RegexNativeTest, ReplaceWithAString) {
  // With a string pattern nothing is special in either string: "." matches only a dot and "$0" is
  // copied as it is. An empty pattern matches before each character and once at the end, so "ab"
  // gets three dashes and "é", one character of two bytes, gets two.
  check("replace", {
      {"literal dot", {S("a.b.c"), S("."), S("-")}, "\"a-b-c\""},
      {"replacement used literally", {S("a.b"), S("."), S("$0")}, "\"a$0b\""},
      {"no overlap", {S("aaa"), S("aa"), S("b")}, "\"ba\""},
      {"empty pattern", {S("ab"), S(""), S("-")}, "\"-a-b-\""},
      {"empty pattern, characters", {S("é"), S(""), S("-")}, "\"-é-\""},
      {"empty text", {S(""), S(""), S("-")}, "\"-\""},
      {"no occurrence", {S("abc"), S("x"), S("-")}, "\"abc\""},
  });
  check("replace-first", {
      {"first only", {S("aaa"), S("a"), S("b")}, "\"baa\""},
      {"empty pattern", {S("ab"), S(""), S("-")}, "\"-ab\""},
      {"no occurrence", {S("abc"), S("x"), S("-")}, "\"abc\""},
  });
}

TEST_F(RegexNativeTest, ReplaceWithARegex) {
  // With a regex the replacement is a template. A name after $ runs as far as it can, so $1x asks
  // for a group called 1x and yields nothing, while ${1}x gives the group followed by x. A group
  // that is missing or took no part gives the empty text, $$ gives one dollar, and a dollar that
  // starts no reference stays.
  check("replace", {
      {"every character", {S("a.b.c"), R("."), S("-")}, "\"-----\""},
      {"swapped groups", {S("john smith"), R("(\\w+) (\\w+)"), S("$2 $1")}, "\"smith john\""},
      {"dollar dollar", {S("john smith"), R("(\\w+) (\\w+)"), S("$$1")}, "\"$1\""},
      {"braced number", {S("ab"), R("(a)"), S("${1}x")}, "\"axb\""},
      {"name run", {S("ab"), R("(a)"), S("$1x")}, "\"b\""},  // group "1x" does not exist
      {"named groups", {S("2024-05"), R("(?<y>\\d+)-(?P<m>\\d+)"), S("$m/${y}")}, "\"05/2024\""},
      {"group zero", {S("ab"), R("b"), S("[$0]")}, "\"a[b]\""},
      {"missing group", {S("ab"), R("(a)"), S("<$2$9999999999999999999$x>")}, "\"<>b\""},
      {"group took no part", {S("ab"), R("(x)?a"), S("<$1>")}, "\"<>b\""},
      {"dollar stays", {S("ab"), R("a"), S("$-${$")}, "\"$-${$b\""},
      {"empty braces name no group", {S("ab"), R("a"), S("${}")}, "\"b\""},
      {"empty matches", {S("abc"), R("x*"), S("-")}, "\"-a-b-c-\""},
      {"empty matches, characters", {S("é"), R(""), S("-")}, "\"-é-\""},
      {"not-a-boundary between characters only", {S("aé"), R("\\B"), S("X")}, "\"aéX\""},
      {"not-a-boundary, longer characters", {S("!😀€!"), R("\\B"), S("X")}, "\"X!X😀X€X!X\""},
      {"no match", {S("abc"), R("\\d"), S("-")}, "\"abc\""},
  });
  // Both templates and empty matches work as in replace, but the text after the first match is
  // copied unchanged.
  check("replace-first", {
      {"first only", {S("a1b2"), R("\\d"), S("<$0>")}, "\"a<1>b2\""},
      {"empty match", {S("ab"), R("x*"), S("-")}, "\"-ab\""},
  });
}

TEST_F(RegexNativeTest, ReplaceErrors) {
  // Several of these calls have more than one bad argument, which pins the order of the checks:
  // the replacement is tested before the pattern, so K("k") with K("r") reports the missing
  // string.
  check("replace", {
      {"text not a string", {K("s"), S("a"), S("b")}, kExpectedString},
      {"pattern of another kind", {S("s"), K("k"), S("b")},
       "error: Type error: replace pattern must be string or regex"},
      {"freed pattern", {S("s"), freed(), S("b")}, "error: Type error: replace pattern must be string or regex"},
      {"replacement checked before the pattern", {S("s"), K("k"), K("r")}, kExpectedString},
      {"two arguments", {S("s"), S("a")}, "error: Wrong number of arguments: expected 3, got 2"},
  });
  check("replace-first", {
      {"pattern of another kind", {S("s"), I(1), S("b")},
       "error: Type error: replace-first pattern must be string or regex"},
  });
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// A search that the regex engine runs on its slow path, over 2 MB of a and b
// at random, and a search over a long text that meets no match: each is
// stopped by the host's first check with the host's error, and the next
// search runs whole.
TEST_F(RegexNativeTest, LongSearchesStopAtTheHostsHalt) {
  std::string ab;
  uint32_t x = 5;
  for (int i = 0; i < 2'000'000; ++i) {
    // A fixed start value gives the same text on every run; the unsigned product wraps at 2^32.
    // Bit 16 is used because the lowest bit of this generator merely alternates, which would make
    // the text abab and so on.
    x = x * 1103515245 + 12345;
    ab += (x >> 16) & 1 ? 'a' : 'b';
  }
  std::string lorem;
  // Eight bytes repeated two million times make 16 MB. Each run of digits is two long, so a
  // pattern that wants three never matches and the search has to go to the end.
  for (int i = 0; i < 2'000'000; ++i) lorem += "lorem42 ";
  // The random text holds no c, so this cannot match. An automaton must remember which of the last
  // twenty or so characters were an a, and its number of states grows exponentially with that
  // window.
  VMValue slow = R("a[ab]{20}c");
  VMValue none = R("[0-9]{3}x");
  const std::vector<std::pair<const char*, std::vector<VMValue>>> calls = {
      {"re-find", {slow, S(ab)}},
      {"re-seq", {slow, S(ab)}},
      {"replace", {S(ab), slow, S("x")}},
      {"re-find", {none, S(lorem)}},
      {"replace-first", {S(lorem), none, S("x")}},
  };
  for (const auto& [name, args] : calls) {
    vm.host.hook = []() -> Result<void, VMError> { return fail(VMError::value_error("stopped by the host")); };
    {
      // The inner block ends the evaluation before the hook is taken away below.
      HostPoll::Evaluation evaluation(vm.host);
      EXPECT_EQ(run(name, args), "error: Value error: stopped by the host") << name;
    }
    // Cleared after each call so that the search after the loop runs to its end.
    vm.host.hook = nullptr;
  }
  // The only c is the last character, and the pattern wants exactly 20 characters between a and c.
  // The one possible match is therefore the 22 characters appended here, whatever the random text
  // before them.
  const std::string match = "a" + std::string(20, 'b') + "c";
  EXPECT_EQ(run("re-find", {slow, S(ab.substr(0, 100000) + match)}), "\"" + match + "\"");
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// The successive matches the natives take, found the simple way: at each
// character boundary from where the last match ended, the engine's match
// anchored there, the first one found taken.
std::string replaced_at_boundaries(const re2::RE2& engine, std::string_view text, std::string_view with) {
  // UTF-8 continuation bytes have the form 10xxxxxx. For é, bytes C3 A9, the second gives A9 & C0
  // = 80 and is no boundary. The end of the text counts as one, and testing that first keeps the
  // index in range.
  auto boundary = [&](size_t at) { return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80; };
  std::string out;
  // copied is the end of the text already written to out, pos the place where the next search
  // starts. They differ after a rejected empty match: pos moves on, while the characters passed
  // over still wait to be copied.
  size_t copied = 0, pos = 0;
  // Empty until the first match; a start value of 0 would wrongly reject an empty match at the
  // beginning of the text.
  std::optional<size_t> last_end;
  for (;;) {
    std::optional<std::pair<size_t, size_t>> match;
    // The end of the text is tried as well, since an empty match may lie there.
    for (size_t at = pos; at <= text.size() && !match; ++at) {
      re2::StringPiece m;
      if (boundary(at) &&
          engine.Match(re2::StringPiece(text.data(), text.size()), at, text.size(), RE2::ANCHOR_START, &m, 1))
        match = std::pair{at, at + m.size()};
    }
    if (!match) break;
    auto [start, end] = *match;
    // An empty match at the end of the last one is not taken, and the search moves on by one
    // character. This is also what gets the walk past an empty match it has taken. For a* on
    // "baa": "" is taken at 0, found again and rejected, then "aa" is taken at 1, giving <>b<aa>
    // when with is ">".
    if (start == end && last_end == end) {
      if (end >= text.size()) break;
      // Stops at the end of the text at the latest, because that counts as a boundary.
      for (pos = end + 1; !boundary(pos); ++pos) {
      }
      continue;
    }
    out.append(text.substr(copied, start - copied)).append("<").append(text.substr(start, end - start)).append(with);
    copied = pos = end;
    last_end = end;
  }
  return out.append(text.substr(copied));
}

// Generated: patterns that match the empty text (assertions, optional
// items) over texts of characters of one to four bytes. replace and re-find
// take their matches between characters only, as the simple walk does.
TEST_F(RegexNativeTest, EmptyMatchesNeverSplitACharacter) {
  // Pieces are pasted together as plain text, so they affect each other: (?m)^ turns the flag on
  // for what follows it, and \B|é splits the whole pattern into two branches.
  const char* const pieces[] = {"\\B", "\\b", "x?", "(?:)", "$", "(?m)^", "(?m:$)", "é?", "[^a]??", "\\B|é",
                                "a??", "(?i)k?", "😀?", "\\B\\B", "(\\b|x)"};
  const char* const chars[] = {"a", "é", "€", "😀", " ", "!", "x", "\n", "K"};
  for (uint64_t seed : {7, 11, 19, 23}) {
    uint64_t x = seed;
    // A number from 0 to n - 1; n must not be 0. The state wraps at 2^64, and the high bits are
    // used because the low ones repeat after short periods.
    auto below = [&](size_t n) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<size_t>((x >> 33) % n);
    };
    for (int i = 0; i < 60; ++i) {
      std::string pattern;
      // One to three pieces; below is called once, in the loop's initializer. The next line adds a
      // further branch to about one pattern in three.
      for (size_t k = 1 + below(3); k > 0; --k) pattern += pieces[below(std::size(pieces))];
      if (below(3) == 0) pattern += std::string("|") + pieces[below(std::size(pieces))];
      std::string text;
      for (size_t k = below(24); k > 0; --k) text += chars[below(std::size(chars))];
      SCOPED_TRACE("seed " + std::to_string(seed) + ": " + pattern + " in \"" + text + "\"");
      VMValue re = R(pattern);
      const RegexObj* obj = vm.object_as<RegexObj>(re);
      ASSERT_NE(obj, nullptr);
      // The walk uses the engine inside the very regex object the natives get, so a difference can
      // only come from how matches are chosen, not from how the pattern was compiled.
      const std::string expected = replaced_at_boundaries(obj->regex->engine(), text, ">");
      EXPECT_EQ(run("replace", {S(text), re, S("<$0>")}), pr(S(expected)));
      // re-find: the first match of the walk, or nil.
      size_t open = expected.find('<');
      // None of the texts contains < or >, so the first pair of marks encloses the first match. In
      // a<é>! the marks are at bytes 1 and 4, and the two bytes between them are é.
      std::string first =
          open == std::string::npos ? "nil" : pr(S(expected.substr(open + 1, expected.find('>', open) - open - 1)));
      EXPECT_EQ(run("re-find", {re, S(text)}), first);
    }
  }
}

}  // namespace
}  // namespace qv::testing

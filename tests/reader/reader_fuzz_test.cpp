// Random texts and random mutations of valid texts: the reader must either
// read them or fail with a reader error located inside the text; it must
// never crash (this suite runs under the sanitizers too).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "reader/reader.hpp"

namespace qv {
namespace {

const char* const kCorpus[] = {
    "(defn f [x & more] {:a 1 :b/c #{2 3}} 'q `(a ~b ~@c) @d)",
    "#(+ % %2 %&) #x\"/a//b[@c]\" #\"a\\\"b\\d+\" #_ (ignored [x]) [1 #_2]",
    "\"str\\n\\t\\u00e9\\\\\" 1/2 -3/6 0x1F 2r101 36rZZ 1e5 .5 -0.0 +7 :k ::k :1",
    "{\"k\" [1.5 nil true false] :m {:n (f #(g %1))}} ; comment\n, a/b /",
    "\xC3\xA9 \xE2\x82\xAC (caf\xC3\xA9 \"\xF0\x9F\x98\x80\")",
};

// Characters the grammar gives meaning to, plus a few awkward bytes.
const std::string kAlphabet = "()[]{}#_'`~@^\\\":;,% &/.-+0123456789exXrR \n\t\xC3\xA9\xFF\x80";

void check_read(const std::string& text) {
  auto r = reader::read_str_with_source(text, 1);
  if (r) {
    for (const Value& f : *r) {
      auto span = f.meta_span();
      ASSERT_TRUE(span) << text;
      EXPECT_LE(span->start, span->end);
      EXPECT_LE(span->end, text.size());
      (void)f.hash();
      EXPECT_EQ(f, f);
    }
    return;
  }
  const Error& e = r.error();
  ASSERT_TRUE(e.reader_message()) << text;
  ASSERT_TRUE(e.span) << text;
  EXPECT_LE(e.span->start, e.span->end) << text;
  EXPECT_LE(e.span->end, text.size()) << text;
  EXPECT_EQ(e.span->line, 0u);
  EXPECT_EQ(e.span->col, 0u);
}

TEST(ReaderFuzz, RandomTexts) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    size_t len = rng() % 48;
    for (size_t i = 0; i < len; ++i) {
      if (rng() % 16 == 0) text.push_back(static_cast<char>(rng() % 256));
      else text.push_back(kAlphabet[rng() % kAlphabet.size()]);
    }
    check_read(text);
  }
}

TEST(ReaderFuzz, MutatedValidTexts) {
  std::mt19937 rng(6789);
  for (const char* seed : kCorpus) ASSERT_TRUE(reader::read_str(seed)) << seed;
  for (int round = 0; round < 8000; ++round) {
    std::string text = kCorpus[rng() % std::size(kCorpus)];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits && !text.empty(); ++i) {
      size_t at = rng() % text.size();
      char c = kAlphabet[rng() % kAlphabet.size()];
      switch (rng() % 3) {
        case 0: text.erase(at, 1 + rng() % 3); break;
        case 1: text.insert(at, 1, c); break;
        default: text[at] = c; break;
      }
    }
    check_read(text);
  }
}

}  // namespace
}  // namespace qv

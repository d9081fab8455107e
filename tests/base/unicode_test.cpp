#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace qv::unicode {
namespace {

struct CaseMapping {
  const char* in;
  const char* out;
};

TEST(UnicodeCase, UpperCase) {
  const CaseMapping cases[] = {
      {"hello, World 42!", "HELLO, WORLD 42!"},
      {"straße", "STRASSE"},                       // one character to two
      {"ﬃ ŉ ǰ", "FFI ʼN J̌"},                      // ligature and letters without a capital
      {"ΐ", "Ι\xCC\x88\xCC\x81"},                // two bytes to six
      {"ᾳ ᾀ", "ΑΙ ἈΙ"},                           // ypogegrammeni becomes a capital iota
      {"ÿ ā ǅ ǆ", "Ÿ Ā Ǆ Ǆ"},                      // far-off capital, alternating run, title case
      {"ა ꭰ 𐐨 𞤢", "Ა Ꭰ 𐐀 𞤀"},                  // Georgian, Cherokee, Deseret, Adlam
      {"中文 ١٢", "中文 ١٢"},                        // no case
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper(c.in), c.out) << c.in;
}

TEST(UnicodeCase, LowerCase) {
  const CaseMapping cases[] = {
      {"HELLO, World 42!", "hello, world 42!"},
      {"İ", "i̇"},                                  // one character to two
      {"Ÿ Ā Ǆ ǅ K", "ÿ ā ǆ ǆ k"},                  // the Kelvin sign is three bytes, k one
      {"Ა Ꭰ 𐐀 𞤀", "ა ꭰ 𐐨 𞤢"},
      {"ẞ", "ß"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

// A capital sigma becomes final when a cased letter comes before it (past
// case-ignorable characters) and none comes after it.
TEST(UnicodeCase, FinalSigma) {
  const CaseMapping cases[] = {
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΟΔΟΣ.", "οδος οδος."},
      {"ΣΑ", "σα"},         // starts a word
      {"Σ", "σ"},           // nothing cased before it
      {" Σ ", " σ "},
      {"ΑΣΑ", "ασα"},       // inside a word
      {"Α'Σ", "α'ς"},       // the apostrophe is case-ignorable
      {"ΑΣ'Α", "ασ'α"},     // a cased letter follows past the apostrophe
      {"ΑΣ1", "ας1"},       // a digit is neither cased nor case-ignorable
      {"ΑΣΣ", "ασς"},
      {"𐐀Σ", "𐐨ς"},        // a cased letter of four bytes before it
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(UnicodeCase, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(to_upper("a\xFF" "b"), "A\xEF\xBF\xBD" "B");
  EXPECT_EQ(to_lower("\xCE" "Σ"), "\xEF\xBF\xBD" "σ");  // a stray lead byte is not cased
}

bool contains(std::span<const CodeRange> ranges, char32_t cp) {
  for (const CodeRange& r : ranges)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

void expect_sorted_and_disjoint(std::span<const CodeRange> ranges) {
  ASSERT_FALSE(ranges.empty());
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_LE(ranges[i].first, ranges[i].last);
    if (i > 0) {
      EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1);  // merged when adjacent
    }
  }
}

TEST(UnicodeSets, ClassesOfRegularExpressions) {
  for (auto ranges : {decimal_digit_ranges(), word_char_ranges(), white_space_ranges()})
    expect_sorted_and_disjoint(ranges);
  struct Member {
    char32_t cp;
    bool digit, word, space;
  };
  const Member members[] = {
      {'0', true, true, false},    {'9', true, true, false},   {0x0663, true, true, false},  // Arabic-Indic 3
      {0xFF19, true, true, false}, {'a', false, true, false},  {'_', false, true, false},
      {0xE9, false, true, false},  {0x0301, false, true, false},  // combining acute
      {0x200D, false, true, false},  // zero width joiner
      {0x2160, false, true, false},  // Roman numeral one: a letter number, alphabetic
      {0x24B6, false, true, false},  // circled A: a symbol, alphabetic
      {0x00B2, false, false, false},  // superscript two: no decimal digit
      {'-', false, false, false},  {' ', false, false, true},  {'\n', false, false, true},
      {0x3000, false, false, true}, {0x200B, false, false, false},  // zero width space
  };
  for (const Member& m : members) {
    EXPECT_EQ(contains(decimal_digit_ranges(), m.cp), m.digit) << std::hex << uint32_t(m.cp);
    EXPECT_EQ(contains(word_char_ranges(), m.cp), m.word) << std::hex << uint32_t(m.cp);
    EXPECT_EQ(contains(white_space_ranges(), m.cp), m.space) << std::hex << uint32_t(m.cp);
  }
  for (char32_t cp = 0; cp <= 0x3100; ++cp)
    EXPECT_EQ(contains(white_space_ranges(), cp), text::is_white_space(cp)) << std::hex << uint32_t(cp);
}

}  // namespace
}  // namespace qv::unicode

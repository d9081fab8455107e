/*
 * Checks the text helpers in two ways: tables of fixed cases pin the edges, and loops over whole
 * ranges or random input compare the helpers with each other or with the standard library. UTF-8
 * decoding is tested first, and its result then serves as the reference for encoding, character
 * counting and byte offsets. Number parsing is checked before formatting, whose round trips read
 * the output back with both strtod and parse_float. The random generators have fixed seeds, so a
 * failing round comes back on the next run. The table tests of parse_float compare bit patterns,
 * which tells -0.0 from 0.0.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qv::text {
namespace {

using namespace std::string_literals;

// ---- UTF-8 ---------------------------------------------------------------

TEST(Utf8, DecodesWellFormedSequences) {
  struct Case {
    std::string bytes;
    char32_t cp;
  };
  // The values sit on both sides of each change of length (0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000) and of the surrogate gap (0xD7FF and 0xE000). The s suffix on the first entry
  // keeps its NUL byte; without it the string would be empty.
  const Case cases[] = {
      {"\x00"s, 0},          {"A", 'A'},           {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},    {"\xC3\xA9", 0xE9},   {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800}, {"\xE2\x82\xAC", 0x20AC}, {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000}, {"\xEF\xBF\xBD", 0xFFFD}, {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000}, {"\xF0\x9F\x98\x80", 0x1F600},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    const Decoded d = decode_utf8(c.bytes, 0);
    EXPECT_EQ(d.cp, c.cp) << std::hex << uint32_t(c.cp);
    EXPECT_EQ(d.len, c.bytes.size()) << std::hex << uint32_t(c.cp);
    // Encoding must give back the same bytes, which also pins the shortest form for each value.
    std::string enc;
    append_utf8(enc, c.cp);
    EXPECT_EQ(enc, c.bytes) << std::hex << uint32_t(c.cp);
  }
}

TEST(Utf8, InvalidOrTruncatedBytesDecodeAsOneReplacementByte) {
  // Adjacent literals such as "\xC3" "A" are split on purpose: a hex escape takes every hex digit
  // that follows, so "\xC3A" would be one escape.
  const std::string cases[] = {
      "\x80",              // lone continuation
      "\xBF",              //
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x80\x80",      // overlong three-byte
      "\xE0\x9F\xBF",      // overlong three-byte
      "\xF0\x80\x80\x80",  // overlong four-byte
      "\xF0\x8F\xBF\xBF",  // overlong four-byte
      "\xED\xA0\x80",      // surrogate D800
      "\xED\xBF\xBF",      // surrogate DFFF
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // bad lead byte
      "\xFF",              //
      "\xC3",              // truncated at the end
      "\xE2\x82",          //
      "\xF0\x9F\x98",      //
      "\xC3" "A",          // continuation missing
      "\xE2\x82" "A",      //
      "\xF0\x9F\x98" "A",  //
  };
  for (const auto& s : cases) {
    const Decoded d = decode_utf8(s, 0);
    EXPECT_EQ(d.cp, char32_t{0xFFFD}) << testing::PrintToString(s);
    // A length of 1, even after a longer valid prefix, lets a caller resume at the very next byte.
    // In "\xE2\x82" "A" the A is thus still decoded as itself, after two replacements.
    EXPECT_EQ(d.len, 1u) << testing::PrintToString(s);
  }
}

TEST(Utf8, DecodesAtAnOffsetWithoutReadingPastTheEnd) {
  // The view ends in the middle of a sequence that continues in memory.
  const std::string full = "a\xE2\x82\xAC";
  // The view holds a, E2 and 82, while the missing AC lies right behind it in memory. A decoder
  // that ignored the view's size would return U+20AC here instead of the replacement.
  const std::string_view cut(full.data(), 3);
  EXPECT_EQ(decode_utf8(cut, 1).cp, char32_t{0xFFFD});
  EXPECT_EQ(decode_utf8(cut, 1).len, 1u);
  EXPECT_EQ(decode_utf8(full, 1).cp, char32_t{0x20AC});
  EXPECT_EQ(decode_utf8(full, 2).len, 1u);  // starting on a continuation byte
}

TEST(Utf8, EncodesSurrogatesAndOutOfRangeAsReplacement) {
  // The first two values are the ends of the surrogate range, the third is one past the last code
  // point, and the fourth is the largest 32-bit value.
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string s;
    append_utf8(s, cp);
    EXPECT_EQ(s, "\xEF\xBF\xBD") << std::hex << uint32_t(cp);
  }
}

TEST(Utf8, EncodeDecodeRoundTripsEveryScalarValue) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are skipped because they encode as U+FFFD and so cannot come back as themselves.
    if (cp == 0xD800) cp = 0xE000;
    std::string s;
    append_utf8(s, cp);
    const Decoded d = decode_utf8(s, 0);
    // ASSERT ends the test at the first mismatch, which avoids up to a million failure reports.
    ASSERT_EQ(d.cp, cp);
    ASSERT_EQ(d.len, s.size());
  }
}

TEST(Utf8, CharCountAndByteOffsets) {
  struct Case {
    std::string s;
    std::vector<size_t> offsets;  // byte offset of each character
  };
  const Case cases[] = {
      {"", {}},
      {"abc", {0, 1, 2}},
      {"a\xC3\xA9z", {0, 1, 3}},
      {"\xF0\x9F\x98\x80\xE2\x82\xAC", {0, 4}},
      {"\x00\x00"s, {0, 1}},
      {"\xE2\x82", {0, 1}},                // truncated: one character per byte
      {"\x80\x80" "a\xC3", {0, 1, 2, 3}},  // stray bytes count as characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.s));
    EXPECT_EQ(char_count(c.s), c.offsets.size());
    for (size_t i = 0; i < c.offsets.size(); ++i) EXPECT_EQ(byte_offset_of_char(c.s, i), c.offsets[i]) << i;
    // An index equal to the character count, or beyond it, gives the size of the text. For
    // "a\xC3\xA9z" the characters start at 0, 1 and 3, and both index 3 and index 8 give 4.
    EXPECT_EQ(byte_offset_of_char(c.s, c.offsets.size()), c.s.size());
    EXPECT_EQ(byte_offset_of_char(c.s, c.offsets.size() + 5), c.s.size());
  }
}

// Long texts mixing ASCII runs with other bytes (the counting goes eight
// ASCII bytes at a time) agree with decoding one character after another.
TEST(Utf8, CountingAgreesWithDecodingOnLongTexts) {
  std::mt19937 rng(5);
  // Neighbouring pieces can join: "\xE2\x82" followed by "\x80" is one valid three-byte character.
  // The expected offsets must therefore come from the finished string and not from adding up the
  // pieces.
  const std::string pieces[] = {"a", "0123456789abcdef", "\xC3\xA9", "\xF0\x9F\x98\x80", "\x80", "\xE2\x82", " "};
  for (int round = 0; round < 300; ++round) {
    std::string s;
    size_t n = rng() % 30;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    std::vector<size_t> offsets;
    // The reference walk moves on by the decoded length, which is 1 for a bad byte, and records
    // where each character starts.
    for (size_t pos = 0; pos < s.size(); pos += decode_utf8(s, pos).len) offsets.push_back(pos);
    ASSERT_EQ(char_count(s), offsets.size()) << testing::PrintToString(s);
    // The loop runs two indexes past the last character, to cover the clamping to the size of the
    // text.
    for (size_t i = 0; i <= offsets.size() + 1; ++i)
      ASSERT_EQ(byte_offset_of_char(s, i), i < offsets.size() ? offsets[i] : s.size()) << i;
  }
}

// ---- White space ---------------------------------------------------------

TEST(WhiteSpace, IsExactlyTheUnicodeWhiteSpaceSet) {
  // The list must stay in ascending order, since the scan below collects its matches in that order
  // and the vectors are compared element by element.
  const std::vector<char32_t> expected = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                          0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                          0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F,
                                          0x205F, 0x3000};
  std::vector<char32_t> found;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_white_space(cp)) found.push_back(cp);
  }
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(is_white_space(0x110000));
  EXPECT_FALSE(is_white_space(','));  // the reader adds the comma itself
}

// ---- parse_float ---------------------------------------------------------

TEST(ParseFloat, AcceptsTheDecimalGrammar) {
  struct Case {
    const char* text;
    double value;
  };
  // A zero mantissa stays zero under a huge exponent, as in 0e999999. 9007199254740993 is 2^53 +
  // 1, halfway between two doubles, and goes to the even one below. In the last entry 42 decimal
  // places and e42 cancel out to 1.
  const Case cases[] = {
      {"0", 0.0},        {"1", 1.0},          {"+1", 1.0},         {"-1", -1.0},
      {"1.5", 1.5},      {".5", 0.5},         {"-.5", -0.5},       {"+.5", 0.5},
      {"1.", 1.0},       {"-1.", -1.0},       {"1e3", 1000.0},     {"1E3", 1000.0},
      {"1e+3", 1000.0},  {"2E-3", 0.002},     {"1.e2", 100.0},     {".5e1", 5.0},
      {"007", 7.0},      {"0.1", 0.1},        {"123.25", 123.25},  {"1e0", 1.0},
      {"1e-0", 1.0},     {"0e999999", 0.0},   {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324}, {"2.5e-324", 5e-324},  // rounds up to the smallest subnormal
      {"9007199254740993", 9007199254740992.0},  // ties to even
      {"000000000000000000000000000000000000000001e-5", 1e-5},
      {"0.000000000000000000000000000000000000000001e42", 1.0},
  };
  for (const auto& c : cases) {
    const auto got = parse_float(c.text);
    // ASSERT is needed here because the next line dereferences the optional, which must not be
    // empty.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(c.value)) << c.text;
  }
}

TEST(ParseFloat, KeepsTheSignOfZero) {
  // The sign bit is read directly because -0.0 == 0.0 holds and a plain comparison would miss a
  // lost sign.
  EXPECT_TRUE(std::signbit(*parse_float("-0")));
  EXPECT_TRUE(std::signbit(*parse_float("-0.0e5")));
  EXPECT_FALSE(std::signbit(*parse_float("+0")));
  EXPECT_FALSE(std::signbit(*parse_float("0.0")));
}

TEST(ParseFloat, OutOfRangeGivesInfinityOrZeroOfItsSign) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
  };
  // Digits and exponent count together: 0.0000000001e320 is 1e310 and overflows, while
  // 1000000000e-340 is 1e-331 and becomes zero. 2.4e-324 lies below half of the smallest subnormal
  // (about 2.47e-324), so it rounds to zero, whereas 2.5e-324 rounds up. Some exponents are too
  // large for a 64-bit integer and must still give infinity or zero, not a failed parse.
  const Case cases[] = {
      {"1e999", inf},
      {"-1e999", -inf},
      {"1.7976931348623159e308", inf},  // rounds past the largest double
      {"99999999999999999999e300", inf},
      {"1e99999999999999999999999999", inf},
      {"0.0000000001e320", inf},
      {"1e-999", 0.0},
      {"-1e-999", -0.0},
      {"2.4e-324", 0.0},
      {"1000000000e-340", 0.0},
      {"0.00000000000000000001e-310", 0.0},
      {"1e-99999999999999999999999999", 0.0},
  };
  for (const auto& c : cases) {
    const auto got = parse_float(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(c.value)) << c.text;
  }
  // A mantissa of many digits is not mistaken for a huge value.
  const std::string long_fraction = "0." + std::string(400, '0') + "1";
  // The text is 1e-401, so it is zero by itself and 0.1 with e400. The range can be judged only
  // after the exponent is combined with the position of the first nonzero digit.
  EXPECT_EQ(parse_float(long_fraction), 0.0);
  EXPECT_EQ(parse_float(long_fraction + "e400"), 0.1);
  EXPECT_EQ(parse_float("1" + std::string(400, '0')), inf);
  EXPECT_EQ(parse_float("1" + std::string(400, '0') + "e-400"), 1.0);
}

TEST(ParseFloat, RejectsEverythingElse) {
  const char* cases[] = {
      "",      "+",     "-",     ".",     "+.",   "-.",    "e5",    ".e5",    "1e",
      "1e+",   "1e-",   "1e+-1", "1.5.2", "1..5", "1,5",   " 1",    "1 ",     "1x",
      "inf",   "-inf",  "nan",   "NaN",   "infinity",      "0x10",  "0x1p3",  "1e5.0",
      "--1",   "+-1",   "1f",    "1d",    "1_000", "e",    "E",     "\x00"
  };
  // inf, -inf and NaN are refused although format_double prints them, so only finite values can
  // make the round trip.
  for (const char* c : cases) EXPECT_EQ(parse_float(c), std::nullopt) << c;
  // The s suffix makes the NUL part of the text; passed as a plain literal, the text would end
  // before it and read as 1.
  EXPECT_EQ(parse_float("1\x00"s), std::nullopt);  // embedded NUL is not the end
}

// ---- parse_int -----------------------------------------------------------

TEST(ParseInt, AcceptsSignedDigitsOfTheRadix) {
  struct Case {
    const char* text;
    int radix;
    int64_t value;
  };
  // The magnitude of INT64_MIN is one more than INT64_MAX, so the negative limits fail if the
  // digits are gathered as a positive int64_t and negated afterwards. In radix 36, zz is 35 * 36 +
  // 35 = 1295.
  const Case cases[] = {
      {"0", 10, 0},
      {"42", 10, 42},
      {"+42", 10, 42},
      {"-42", 10, -42},
      {"-0", 10, 0},
      {"007", 10, 7},
      {"9223372036854775807", 10, INT64_MAX},
      {"-9223372036854775808", 10, INT64_MIN},
      {"+9223372036854775807", 10, INT64_MAX},
      {"1010", 2, 10},
      {"-101", 2, -5},
      {"777", 8, 511},
      {"ff", 16, 255},
      {"FF", 16, 255},
      {"-ff", 16, -255},
      {"fF", 16, 255},
      {"7fffffffffffffff", 16, INT64_MAX},
      {"-8000000000000000", 16, INT64_MIN},
      {"z", 36, 35},
      {"ZZ", 36, 1295},
      {"zz", 36, 1295},
      {"1y2p0ij32e8e7", 36, INT64_MAX},
      {"-1y2p0ij32e8e8", 36, INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_int(c.text, c.radix), std::optional<int64_t>(c.value)) << c.text << " radix " << c.radix;
  }
}

TEST(ParseInt, RejectsBadTextAndOutOfRange) {
  struct Case {
    const char* text;
    int radix;
  };
  // The out-of-range entries are one step past the limits accepted above: hex 8000000000000000 is
  // 2^63, valid only with a minus sign. A 0x prefix is refused even in radix 16, where strtoll
  // would take it.
  const Case cases[] = {
      {"", 10},
      {"+", 10},
      {"-", 10},
      {"+-1", 10},
      {"--1", 10},
      {" 42", 10},
      {"42 ", 10},
      {"4 2", 10},
      {"0x10", 16},
      {"0x10", 10},
      {"12", 2},
      {"8", 8},
      {"g", 16},
      {"1.0", 10},
      {"1e3", 10},
      {"ff", 10},
      {"9223372036854775808", 10},
      {"-9223372036854775809", 10},
      {"+9223372036854775808", 10},
      {"99999999999999999999999", 10},
      {"8000000000000000", 16},
      {"1y2p0ij32e8e8", 36},
      {"1_000", 10},
      {"١", 10},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text, c.radix), std::nullopt) << c.text << " radix " << c.radix;
}

TEST(ParseInt, RadixOutsideTwoToThirtySixGivesNothing) {
  // The text 1 is a valid digit in every radix from 2 up, so the radix itself must cause the
  // refusal.
  for (int radix : {-1, 0, 1, 37, 100}) EXPECT_EQ(parse_int("1", radix), std::nullopt) << radix;
}

TEST(ParseInt, AgreesWithStrtollOnRandomValues) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const int radix = 2 + static_cast<int>(rng() % 35);
    // The shift keeps the sign and drops 0 to 63 low bits, so short numbers turn up as often as
    // long ones; a shift of 63 leaves 0 or -1.
    const auto v = static_cast<int64_t>(rng()) >> (rng() % 64);  // either sign, any size
    // Radix 2 needs the most room: 64 digits and a minus sign for INT64_MIN.
    char buf[80];
    auto r = std::to_chars(buf, buf + sizeof buf, v, radix);
    std::string text(buf, r.ptr);
    // A plus goes only before non-negative values, since +- is not a number to parse_int.
    if (v >= 0 && (rng() & 1)) text = "+" + text;
    if (rng() & 1) {
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(parse_int(text, radix), std::optional<int64_t>(std::strtoll(text.c_str(), nullptr, radix)))
        << text << " radix " << radix;
  }
}

// ---- format_double -------------------------------------------------------

TEST(FormatDouble, LaysOutShortestDigitsWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // Past the shortest digits the layout fills up with zeros instead of the exact value, as in
  // 12345678901234567000. NaN loses its sign, while zero and infinity keep theirs.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {123.25, "123.25"},
      {3.0, "3"},
      {-3.0, "-3"},
      {100.0, "100"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {1e-7, "0.0000001"},
      {-1e-7, "-0.0000001"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992"},
      {1.2e-5, "0.000012"},
      {12345678901234567890.0, "12345678901234567000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(FormatDouble, ExtremesPrintAllTheirDigits) {
  const std::string max = format_double(1.7976931348623157e308);
  // 17 significant digits and 292 zeros make the 309 digits of a number near 1.8e308.
  EXPECT_EQ(max, "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(format_double(-1.7976931348623157e308), "-" + max);
  EXPECT_EQ(format_double(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(format_double(2.2250738585072014e-308), "0." + std::string(307, '0') + "22250738585072014");
}

// Reads a positional decimal back with strtod and compares the bits.
void expect_round_trip(double d) {
  const std::string s = format_double(d);
  // A failed ASSERT leaves only this helper, so the calling loop goes on with its next value.
  ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
  const double back = std::strtod(s.c_str(), nullptr);
  ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(d)) << s;
  // parse_float reads the same layout.
  ASSERT_EQ(std::bit_cast<uint64_t>(*parse_float(s)), std::bit_cast<uint64_t>(d)) << s;
}

TEST(FormatDouble, RoundTripsRandomDoubles) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> unit(-1e6, 1e6);
  for (int i = 0; i < 20000; ++i) {
    // Random bits reach all magnitudes, subnormals included, but rarely everyday ones; the uniform
    // values below fill that gap.
    const double from_bits = std::bit_cast<double>(rng());
    if (std::isfinite(from_bits)) expect_round_trip(from_bits);
    expect_round_trip(unit(rng));
  }
  for (double d : {std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon(),
                   -std::numeric_limits<double>::max(), 1e22, 1e-22, 0.5, 2.0 / 3}) {
    expect_round_trip(d);
  }
}

TEST(FormatDouble, DigitsAreTheShortestThatRoundTrip) {
  // One digit fewer (rounded either way) must read back as another double.
  std::mt19937_64 rng(99);
  for (int i = 0; i < 2000; ++i) {
    // Clearing the sign bit keeps a minus out of the text, which the digit count below relies on.
    const double d = std::bit_cast<double>(rng() & ~(uint64_t{1} << 63));
    if (!std::isfinite(d) || d == 0) continue;
    char sci[64];
    const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const std::string s(sci, r.ptr);
    // For 1.25e+02 the e is at index 4, and taking off the point leaves 3 digits; 5e-324 has no
    // point and counts 1.
    const size_t digits = s.find('e') - (s.find('.') == std::string::npos ? 0 : 1);
    if (digits < 2) continue;
    char shorter[64];
    // The precision counts digits after the point, so digits - 2 prints one significant digit
    // fewer than the shortest form.
    std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits) - 2, d);
    EXPECT_NE(std::strtod(shorter, nullptr), d) << s;
    // And format_double shows exactly those significant digits.
    std::string sig;
    for (char c : format_double(d)) {
      // Zeros are skipped until the first other digit, so 0.000012 gives 12, the same as the
      // mantissa of 1.2e-05. Trailing zeros go from both sides because 100 and 1e+02 differ only
      // in them.
      if (c >= '0' && c <= '9' && !(sig.empty() && c == '0')) sig.push_back(c);
    }
    while (!sig.empty() && sig.back() == '0') sig.pop_back();
    std::string want;
    for (char c : s.substr(0, s.find('e'))) {
      if (c != '.') want.push_back(c);
    }
    while (!want.empty() && want.back() == '0') want.pop_back();
    EXPECT_EQ(sig, want) << s;
  }
}

}  // namespace
}  // namespace qv::text

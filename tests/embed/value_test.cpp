// The embedding's values: text form, equality, hash, and the Keyword hash
// cut to the host's width.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "embed/host_hash.hpp"
#include "embed/value.hpp"

namespace qv::embed {
namespace {

// Checks Values made straight from their factories, with no machine running: the text they print,
// equality within and across kinds, and hashes that follow content alone. The small builders here
// keep nested literals short, and tables of cases drive the text and width checks. Value::Map and
// Value::Set are used persistently, so insert and erase return a new container whose result must
// be kept. The hash tests rebuild the expected number from raw SipHash input, then cut it to 32 or
// 64 bits.
Value vec(std::initializer_list<Value> xs) { return Value::vector(Value::Vec(xs)); }
Value lst(std::initializer_list<Value> xs) { return Value::list(Value::Vec(xs)); }
Value kw(const char* s) { return Value::keyword(SharedString(s)); }

// Finite floats print in plain decimal, without an exponent and with at least one fractional
// digit, so 1e21 ends in ".0". Ratios print unreduced, and a quote inside a string is not escaped.
TEST(EmbedValue, TextForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Value v;
    const char* text;
  } cases[] = {
      {Value::nil(), "nil"},
      {Value::boolean(false), "false"},
      {Value::integer(-12), "-12"},
      {Value::floating(1.0), "1.0"},
      {Value::floating(2.5), "2.5"},
      {Value::floating(-0.0), "-0.0"},
      {Value::floating(1e21), "1000000000000000000000.0"},
      {Value::floating(1e-7), "0.0000001"},
      {Value::floating(inf), "inf"},
      {Value::floating(-inf), "-inf"},
      {Value::floating(std::nan("")), "NaN"},
      {Value::ratio(2, 4), "2/4"},
      {Value::ratio(3, 1), "3/1"},
      {Value::string("a\"b"), "\"a\"b\""},
      {Value::string(""), "\"\""},
      {kw("k"), ":k"},
      {Value::symbol("a/b"), "a/b"},
      {lst({}), "()"},
      {vec({}), "[]"},
      {Value::map({}), "{}"},
      {Value::set({}), "#{}"},
      {lst({Value::integer(1), vec({Value::string("s")})}), "(1 [\"s\"])"},
      {Value::set(Value::Set().insert(kw("a"))), "#{:a}"},
      {Value::opaque("closure"), "#<closure>"},
      {Value::regex(*Regex::compile("a+")), "#\"a+\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_string(), c.text);

  Value m = Value::map(Value::Map().insert(kw("a"), Value::integer(1)).insert(kw("b"), Value::integer(2)));
  std::string s = m.to_string();
  // Entry order is not part of the contract, so either order passes; the set in the table above
  // has one element and hence one text.
  EXPECT_TRUE(s == "{:a 1, :b 2}" || s == "{:b 2, :a 1}") << s;
}

TEST(EmbedValue, EqualityNeverCrossesKinds) {
  const double nan = std::nan("");
  EXPECT_NE(Value::integer(1), Value::floating(1.0));
  EXPECT_NE(Value::integer(1), Value::ratio(1, 1));
  // Ratios compare field by field: 2/4 and 1/2 are the same number but different values.
  EXPECT_NE(Value::ratio(2, 4), Value::ratio(1, 2));
  EXPECT_NE(lst({Value::integer(1)}), vec({Value::integer(1)}));
  EXPECT_NE(Value::string("a"), kw("a"));
  // Floats compare by bits, so the sign bit separates these two, although C++ == calls them equal.
  EXPECT_NE(Value::floating(0.0), Value::floating(-0.0));
  EXPECT_EQ(Value::floating(nan), Value::floating(nan));  // the same bits
  EXPECT_EQ(Value::regex(*Regex::compile("a")), Value::regex(*Regex::compile("a")));
  EXPECT_NE(vec({Value::integer(1)}), vec({Value::integer(1), Value::integer(2)}));

  // As map keys, 1 and 1.0 and (1) and [1] are four entries.
  Value::Map m;
  for (const Value& k : {Value::integer(1), Value::floating(1.0), lst({Value::integer(1)}), vec({Value::integer(1)})})
    m = m.insert(k, Value::nil());
  EXPECT_EQ(m.size(), 4u);
}

TEST(EmbedValue, MapsAndSetsEqualAndHashAlikeWhateverTheOrder) {
  Value::Map a, b;
  Value::Set s, t;
  for (int i = 0; i < 100; ++i) {
    a = a.insert(Value::integer(i), vec({Value::integer(i)}));
    // Runs backwards: at i = 0, a gets key 0 and b gets key 99. Both end with the same 100
    // entries.
    b = b.insert(Value::integer(99 - i), vec({Value::integer(99 - i)}));
    s = s.insert(Value::string(std::to_string(i)));
    t = t.insert(Value::string(std::to_string(99 - i)));
  }
  EXPECT_EQ(Value::map(a), Value::map(b));
  EXPECT_EQ(Value::map(a).hash(), Value::map(b).hash());
  EXPECT_EQ(Value::set(s), Value::set(t));
  EXPECT_EQ(Value::set(s).hash(), Value::set(t).hash());
  // Key 0 already exists, so this replaces [0] with nil; the size stays 100 and one entry's value
  // makes the difference.
  EXPECT_NE(Value::map(a), Value::map(a.insert(Value::integer(0), Value::nil())));
  EXPECT_NE(Value::set(s).hash(), Value::set(s.erase(Value::string("5"))).hash());
  EXPECT_EQ(Value::map({}).hash(), Value::map({}).hash());
}

TEST(EmbedValue, HashesAreTheSameInEveryRun) {
  // SipHash-1-3 with zero keys over the variant number (8 bytes, little-
  // endian) and the payload.
  SipHasher13 h;
  // 6 is the keyword's variant number; the 0xFF byte closes the text, making 10 bytes in all.
  h.write_u64(6);
  h.write("k");
  h.write_u8(0xFF);
  EXPECT_EQ(kw("k").hash(), h.finish());
  EXPECT_NE(kw("k").hash(), Value::string("k").hash());
}

TEST(EmbedValue, KeywordHashIsCutToTheHostWidth) {
  // Unlike Value::hash, this hash takes no variant number: just the text and the closing 0xFF, so
  // "ab" is 3 bytes.
  EXPECT_EQ(keyword_hash64(""), siphash13("\xff", 1));
  EXPECT_EQ(keyword_hash64("ab"), siphash13("ab\xff", 3));
  EXPECT_EQ(truncate_hash<int64_t>(keyword_hash64("ab")), static_cast<int64_t>(keyword_hash64("ab")));
  // A 32-bit host keeps the low 32 bits as a signed number.
  const struct {
    uint64_t h;
    int32_t h32;
    int64_t h64;
  } cases[] = {
      {0x0000000000000005ULL, 5, 5},
      {0x1234567800000007ULL, 7, 0x1234567800000007LL},
      {0x00000000FFFFFFFFULL, -2, 0xFFFFFFFFLL},       // -1 on 32 bits becomes -2
      {0xFFFFFFFFFFFFFFFFULL, -2, -2},                 // -1 on both
      {0x0000000180000000ULL, std::numeric_limits<int32_t>::min(), 0x180000000LL},
      {0xFFFFFFFFFFFFFFFEULL, -2, -2},
  };
  for (const auto& c : cases) {
    // For 0x180000000 the low half is 0x80000000, the smallest int32_t, while 64 bits keep the
    // number whole.
    EXPECT_EQ(truncate_hash<int32_t>(c.h), c.h32) << std::hex << c.h;
    EXPECT_EQ(truncate_hash<int64_t>(c.h), c.h64) << std::hex << c.h;
  }
}

}  // namespace
}  // namespace qv::embed

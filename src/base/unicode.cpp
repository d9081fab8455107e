/*
 * Maps UTF-8 text to upper or lower case in one forward pass, and hands out the character-set
 * tables as spans. ASCII bytes are converted directly; any other character is decoded and looked
 * up first among the special cases, then in the runs of one-to-one mappings. These lookups are
 * binary searches, so the tables must stay sorted by code point. Lower-casing takes capital sigma
 * aside before the tables, because its result depends on the characters around it.
 */
#include "base/unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/text.hpp"

namespace qv::unicode {

namespace {

// Every stride-th code point from first to last maps to itself plus delta. With first 0x100,
// stride 2 and delta 1, 0x102 becomes 0x103 while 0x101 is left alone. A stride of 0 would divide
// by zero in map_by_runs.
struct CaseRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint8_t stride;
};

struct SpecialCase {
  char32_t cp;
  char32_t to[3];  // unused places hold 0
};

#include "base/unicode_tables.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSmallSigma = 0x03C3;

template <size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t cp) {
  // Finds the first range that starts after cp, so only the range before it can hold cp; this
  // relies on the ranges being disjoint.
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(ranges) && cp <= std::prev(it)->last;
}

bool is_cased(char32_t cp) { return in_ranges(kCased, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorable, cp); }

// The one-to-one mapping of cp through the runs, or cp itself.
template <size_t N>
char32_t map_by_runs(const CaseRun (&runs)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(runs), std::end(runs), cp,
                             [](char32_t c, const CaseRun& r) { return c < r.first; });
  if (it == std::begin(runs)) return cp;
  const CaseRun& r = *std::prev(it);
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  // The sum is made in a signed 64-bit type because delta may be negative and char32_t is
  // unsigned.
  return static_cast<char32_t>(static_cast<int64_t>(cp) + r.delta);
}

template <size_t N>
const SpecialCase* find_special(const SpecialCase (&table)[N], char32_t cp) {
  auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                             [](const SpecialCase& e, char32_t c) { return e.cp < c; });
  return it != std::end(table) && it->cp == cp ? &*it : nullptr;
}

template <size_t R, size_t S>
void append_mapped(std::string& out, char32_t cp, const CaseRun (&runs)[R], const SpecialCase (&special)[S]) {
  // A special case wins over a run, so a character listed in both gets its full mapping.
  if (const SpecialCase* e = find_special(special, cp)) {
    for (char32_t c : e->to)
      if (c != 0) text::append_utf8(out, c);
    return;
  }
  text::append_utf8(out, map_by_runs(runs, cp));
}

// The code point that ends just before byte offset `end` (> 0).
text::Decoded decode_before(std::string_view s, size_t end) {
  // Backs up over at most three continuation bytes, the most a character can have. For E2 82 AC
  // with end 3, start goes from 2 to 0 and the decoded length 3 reaches end exactly.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  text::Decoded d = text::decode_utf8(s, start);
  if (start + d.len == end) return d;
  return {0xFFFD, 1};  // a stray continuation byte decodes alone
}

// A capital sigma at [pos, pos + len) is final when a cased character comes
// before it, past any case-ignorable ones, and none comes after it.
bool is_final_sigma(std::string_view s, size_t pos, size_t len) {
  bool cased_before = false;
  for (size_t i = pos; i > 0;) {
    text::Decoded d = decode_before(s, i);
    if (is_cased(d.cp)) {
      cased_before = true;
      break;
    }
    if (!is_case_ignorable(d.cp)) break;
    i -= d.len;
  }
  if (!cased_before) return false;
  // Reaching the end of the text, or a character neither cased nor ignorable, leaves the sigma
  // final.
  for (size_t i = pos + len; i < s.size();) {
    text::Decoded d = text::decode_utf8(s, i);
    if (is_cased(d.cp)) return false;
    if (!is_case_ignorable(d.cp)) break;
    i += d.len;
  }
  return true;
}

}  // namespace

std::string to_upper(std::string_view s, StepBudget* budget) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, paid = 0; i < s.size();) {
    // The test is >= because a multi-byte character can step over the boundary. Since paid starts
    // at 0, the first chunk is paid for before any byte is mapped, and an empty text pays nothing.
    if (i >= paid) {
      if (!pay(budget, kTextChunkSteps)) break;
      paid = i + kTextChunk;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      ++i;
      continue;
    }
    text::Decoded d = text::decode_utf8(s, i);
    append_mapped(out, d.cp, kUpperRuns, kUpperSpecial);
    i += d.len;
  }
  return out;
}

std::string to_lower(std::string_view s, StepBudget* budget) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, paid = 0; i < s.size();) {
    if (i >= paid) {
      if (!pay(budget, kTextChunkSteps)) break;
      paid = i + kTextChunk;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    text::Decoded d = text::decode_utf8(s, i);
    if (d.cp == kCapitalSigma) {
      // The context is read from the source text s, not from out, whose offsets can differ once a
      // mapping changes length.
      text::append_utf8(out, is_final_sigma(s, i, d.len) ? kFinalSigma : kSmallSigma);
    } else {
      append_mapped(out, d.cp, kLowerRuns, kLowerSpecial);
    }
    i += d.len;
  }
  return out;
}

std::span<const CodeRange> decimal_digit_ranges() { return kDecimalDigit; }
std::span<const CodeRange> word_char_ranges() { return kWordChar; }
std::span<const CodeRange> white_space_ranges() { return kWhiteSpace; }

}  // namespace qv::unicode

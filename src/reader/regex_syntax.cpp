// Rewriting of patterns into the engine's syntax: named groups written
// (?<name>, and the class shorthands \d \w \s \D \W \S as Unicode classes
// (the engine's own are ASCII-only). A scan that knows escapes, \Q...\E
// quoting and bracket expressions finds the places to rewrite; everything
// else is copied as it stands, so the engine still judges the pattern.
#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "reader/regex.hpp"

namespace qv::regex_syntax {

namespace {

using unicode::CodeRange;

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr CodeRange kSurrogates{0xD800, 0xDFFF};

void append_code(std::string& out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  out += buf;
}

// The ranges as the items of a bracket expression.
std::string items_of(const std::vector<CodeRange>& ranges) {
  std::string out;
  for (const CodeRange& r : ranges) {
    append_code(out, r.first);
    if (r.last != r.first) {
      out += '-';
      append_code(out, r.last);
    }
  }
  return out;
}

// Every scalar value outside the sorted ranges.
std::vector<CodeRange> complement(std::span<const CodeRange> ranges) {
  std::vector<CodeRange> out;
  char32_t next = 0;
  auto add = [&](char32_t first, char32_t last) {
    // Split around the surrogates, which are no characters.
    const char32_t below = kSurrogates.first - 1, above = kSurrogates.last + 1;
    if (first < kSurrogates.first) out.push_back({first, std::min(last, below)});
    if (last > kSurrogates.last) out.push_back({std::max(first, above), last});
  };
  for (const CodeRange& r : ranges) {
    if (r.first > next) add(next, r.first - 1);
    next = r.last + 1;
  }
  if (next <= kMaxCodePoint) add(next, kMaxCodePoint);
  return out;
}

// A shorthand's items inside brackets (the class or its complement).
struct Shorthand {
  std::string items;          // the class
  std::string negated_items;  // its complement
};

Shorthand make_shorthand(std::span<const CodeRange> ranges) {
  return {items_of({ranges.begin(), ranges.end()}), items_of(complement(ranges))};
}

// The shorthand that an escape letter names, and whether it is negated;
// nullptr for any other letter.
const Shorthand* shorthand_of(char letter, bool& negated) {
  static const Shorthand digit = make_shorthand(unicode::decimal_digit_ranges());
  static const Shorthand word = make_shorthand(unicode::word_char_ranges());
  static const Shorthand space = make_shorthand(unicode::white_space_ranges());
  negated = letter == 'D' || letter == 'W' || letter == 'S';
  switch (letter) {
    case 'd': case 'D': return &digit;
    case 'w': case 'W': return &word;
    case 's': case 'S': return &space;
    default: return nullptr;
  }
}

class Translator {
 public:
  Translator(std::string_view p, bool unicode_classes) : p_(p), unicode_classes_(unicode_classes) {
    out_.reserve(p.size());
  }

  // Whether the pattern used \C (outside brackets) in the last run.
  bool any_byte() const { return any_byte_; }

  std::string run() {
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == '\\') {
        escape_outside();
      } else if (c == '[') {
        bracket();
      } else if (p_.substr(i_, 3) == "(?<" && i_ + 3 < p_.size() && p_[i_ + 3] != '=' && p_[i_ + 3] != '!') {
        out_ += "(?P<";
        i_ += 3;
      } else {
        out_ += c;
        ++i_;
      }
    }
    return std::move(out_);
  }

 private:
  // A backslash outside brackets and what it escapes.
  void escape_outside() {
    if (i_ + 1 >= p_.size()) {
      out_ += p_[i_++];
      return;
    }
    char e = p_[i_ + 1];
    if (e == 'Q') {  // quoted up to \E or the end: copied untouched
      size_t end = p_.find("\\E", i_ + 2);
      size_t stop = end == std::string_view::npos ? p_.size() : end + 2;
      out_.append(p_.substr(i_, stop - i_));
      i_ = stop;
      return;
    }
    if (e == 'C') any_byte_ = true;
    bool negated = false;
    const Shorthand* s = unicode_classes_ ? shorthand_of(e, negated) : nullptr;
    if (s) {
      out_ += negated ? "[^" : "[";
      out_ += s->items;
      out_ += ']';
    } else {
      out_ += '\\';
      out_ += e;
    }
    i_ += 2;
  }

  // A bracket expression up to its closing bracket (or the end of the
  // pattern, which the engine then reports).
  void bracket() {
    out_ += p_[i_++];
    if (i_ < p_.size() && p_[i_] == '^') out_ += p_[i_++];
    if (i_ < p_.size() && p_[i_] == ']') out_ += p_[i_++];  // a leading ] is literal
    bool after_shorthand = false;  // the last item was a rewritten shorthand
    bool range_end_next = false;   // the last item was the "-" of a range
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == ']') {
        out_ += p_[i_++];
        return;
      }
      bool was_shorthand = after_shorthand;
      bool is_range_end = range_end_next;
      after_shorthand = range_end_next = false;
      if (c == '\\') {
        after_shorthand = escape_inside(is_range_end);
      } else if (c == '[' && p_.substr(i_, 2) == "[:" && p_.find(":]", i_ + 2) != std::string_view::npos) {
        size_t stop = p_.find(":]", i_ + 2) + 2;
        out_.append(p_.substr(i_, stop - i_));
        i_ = stop;
      } else if (c == '-') {
        // After a rewritten shorthand a dash is literal; it is escaped so
        // that it cannot join the rewritten class's last character.
        out_ += was_shorthand ? "\\-" : "-";
        ++i_;
        range_end_next = !was_shorthand && i_ < p_.size() && p_[i_] != ']';
      } else {
        out_ += c;
        ++i_;
      }
    }
  }

  // A backslash inside brackets; true when it was a rewritten shorthand.
  bool escape_inside(bool is_range_end) {
    if (i_ + 1 >= p_.size()) {
      out_ += p_[i_++];
      return false;
    }
    char e = p_[i_ + 1];
    bool negated = false;
    const Shorthand* s = unicode_classes_ && !is_range_end ? shorthand_of(e, negated) : nullptr;
    i_ += 2;
    if (!s) {
      out_ += '\\';
      out_ += e;
      return false;
    }
    out_ += negated ? s->negated_items : s->items;
    return true;
  }

  std::string_view p_;
  bool unicode_classes_;
  size_t i_ = 0;
  std::string out_;
  bool any_byte_ = false;
};

}  // namespace

std::string translate(std::string_view pattern, bool unicode_classes) {
  return Translator(pattern, unicode_classes).run();
}

bool has_any_byte(std::string_view pattern) {
  Translator t(pattern, false);
  t.run();
  return t.any_byte();
}

}  // namespace qv::regex_syntax

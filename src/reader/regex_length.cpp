// The longest match a pattern allows, in bytes, read from the pattern in
// the engine's syntax. Only patterns the engine accepted come here, so the
// scan can take their structure as given; where it is unsure it answers a
// larger bound, never a smaller one.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "reader/regex.hpp"

namespace qv::regex_syntax {

namespace {

constexpr uint64_t kUnbounded = UINT64_MAX;
constexpr uint64_t kCharBytes = 4;  // the most a character takes in UTF-8

uint64_t add(uint64_t a, uint64_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }
uint64_t times(uint64_t a, uint64_t n) {
  if (a == 0 || n == 0) return 0;
  return a > kUnbounded / n ? kUnbounded : a * n;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A group (or the whole pattern) being scanned: the longest of its finished
// alternatives, the length of the current one, and the length of the last
// item in it, which a repetition that follows multiplies.
struct Group {
  uint64_t best = 0;
  uint64_t current = 0;
  uint64_t last = 0;
};

class LengthScan {
 public:
  explicit LengthScan(std::string_view p) : p_(p) { groups_.push_back({}); }

  uint64_t run() {
    while (i_ < p_.size()) {
      char c = p_[i_];
      switch (c) {
        case '\\': escape(); break;
        case '[': bracket(); break;
        case '(': open(); break;
        case ')': close(); break;
        case '|': alternative(); break;
        case '*': case '+': ++i_, repeat(kUnbounded); break;
        case '?': ++i_; break;  // optional, or the lazy mark: the longest stays
        case '{': brace(); break;
        case '^': case '$': ++i_, item(0); break;
        default: character(); break;
      }
    }
    while (groups_.size() > 1) close();
    const Group& g = groups_.back();
    return std::max(g.best, g.current);
  }

 private:
  Group& top() { return groups_.back(); }

  void item(uint64_t len) {
    top().current = add(top().current, len);
    top().last = len;
  }

  // The last item repeated up to n times in all.
  void repeat(uint64_t n) {
    Group& g = top();
    uint64_t repeated = g.last == 0 ? 0 : (n == kUnbounded ? kUnbounded : times(g.last, n));
    g.current = add(g.current - std::min(g.current, g.last), repeated);
    g.last = repeated;
  }

  // One UTF-8 character as it stands.
  void character() {
    size_t len = 1;
    while (i_ + len < p_.size() && (static_cast<unsigned char>(p_[i_ + len]) & 0xC0) == 0x80) ++len;
    i_ += len;
    item(kCharBytes);
  }

  void escape() {
    if (i_ + 1 >= p_.size()) {
      ++i_;
      item(kCharBytes);
      return;
    }
    char e = p_[i_ + 1];
    i_ += 2;
    switch (e) {
      case 'b': case 'B': case 'A': case 'z': item(0); return;
      case 'Q': quoted(); return;
      case 'x': case 'p': case 'P':
        // \x{...} and \p{...}: one character; \xHH and \pL leave their
        // rest, counted as more characters (a larger bound).
        if (i_ < p_.size() && p_[i_] == '{') {
          size_t close = p_.find('}', i_);
          i_ = close == std::string_view::npos ? p_.size() : close + 1;
        }
        item(kCharBytes);
        return;
      default: item(kCharBytes); return;
    }
  }

  // \Q...\E: each character as it stands; a repetition after it takes the
  // last one.
  void quoted() {
    size_t end = p_.find("\\E", i_);
    size_t stop = end == std::string_view::npos ? p_.size() : end;
    while (i_ < stop) character();
    if (end != std::string_view::npos) i_ = end + 2;
  }

  // A bracket expression: one character. Its items are POSIX classes
  // [:name:], escapes and characters; a character or escape followed by "-"
  // and anything but "]" starts a range, whose end is one character even
  // when it is "[".
  void bracket() {
    ++i_;
    if (i_ < p_.size() && p_[i_] == '^') ++i_;
    if (i_ < p_.size() && p_[i_] == ']') ++i_;  // a leading ] is literal
    while (i_ < p_.size() && p_[i_] != ']') {
      if (p_.substr(i_, 2) == "[:" && p_.find(":]", i_ + 2) != std::string_view::npos) {
        i_ = p_.find(":]", i_ + 2) + 2;
        continue;
      }
      skip_class_character();
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        skip_class_character();
      }
    }
    if (i_ < p_.size()) ++i_;
    item(kCharBytes);
  }

  // One character inside brackets, or an escape: its backslash and letter
  // (a brace after it holds no bracket).
  void skip_class_character() {
    if (p_[i_] == '\\') {
      i_ = std::min(i_ + 2, p_.size());
      return;
    }
    ++i_;
    while (i_ < p_.size() && (static_cast<unsigned char>(p_[i_]) & 0xC0) == 0x80) ++i_;
  }

  // "(": a group, a named group, or flags, alone "(?i)" or for a group
  // "(?i:".
  void open() {
    ++i_;
    if (i_ < p_.size() && p_[i_] == '?') {
      ++i_;
      if (i_ < p_.size() && (p_[i_] == 'P' || p_[i_] == '<')) {
        size_t close = p_.find('>', i_);
        i_ = close == std::string_view::npos ? p_.size() : close + 1;
      } else {
        while (i_ < p_.size() && p_[i_] != ')' && p_[i_] != ':') ++i_;
        if (i_ < p_.size() && p_[i_] == ')') {
          // Flags for the rest of the group: no item, so a repetition
          // after them takes the item before them ("a(?i)+" is "a+").
          ++i_;
          return;
        }
        if (i_ < p_.size()) ++i_;
      }
    }
    groups_.push_back({});
  }

  void close() {
    if (i_ < p_.size() && p_[i_] == ')') ++i_;
    if (groups_.size() == 1) {  // unbalanced: the engine would not have taken it
      item(kUnbounded);
      return;
    }
    Group g = groups_.back();
    groups_.pop_back();
    item(std::max(g.best, g.current));
  }

  void alternative() {
    ++i_;
    Group& g = top();
    g.best = std::max(g.best, g.current);
    g.current = g.last = 0;
  }

  // {n}, {n,} or {n,m}, the numbers without leading zeros; anything else
  // is a literal brace.
  void brace() {
    size_t j = i_ + 1;
    auto number = [&](uint64_t& n) {
      size_t begin = j;
      n = 0;
      while (j < p_.size() && is_digit(p_[j])) n = add(times(n, 10), static_cast<uint64_t>(p_[j++] - '0'));
      return j > begin && !(j - begin > 1 && p_[begin] == '0');
    };
    uint64_t low = 0, high = 0;
    bool ok = number(low);
    high = low;
    if (ok && j < p_.size() && p_[j] == ',') {
      ++j;
      if (j < p_.size() && is_digit(p_[j])) {
        ok = number(high);
      } else {
        high = kUnbounded;
      }
    }
    if (!ok || j >= p_.size() || p_[j] != '}') {
      character();
      return;
    }
    i_ = j + 1;
    repeat(high);
  }

  std::string_view p_;
  size_t i_ = 0;
  std::vector<Group> groups_;
};

}  // namespace

std::optional<size_t> max_match_bytes(std::string_view pattern, size_t limit) {
  uint64_t n = LengthScan(pattern).run();
  if (n == kUnbounded || n > limit) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace qv::regex_syntax

// Generated: a search in windows against the same search in one piece.
// Random bounded patterns (flag groups, repeated ones too, anchors, word
// boundaries, case folding, classes of characters of several bytes) are
// searched over texts several windows long, with texts the patterns match
// planted at random places so that matches cross the windows' edges. Every
// match also keeps to the bound the pattern's length scan gives.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/regex.hpp"

namespace qv {
namespace {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number in [0, n).
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool one_in(size_t n) { return below(n) == 0; }
  template <class T, size_t N>
  const T& pick(const T (&xs)[N]) {
    return xs[below(N)];
  }

 private:
  uint64_t s_;
};

// Characters of one to four bytes, some of which fold to others.
const char* const kChars[] = {"a", "b", "k", "K", "\u212A", "é", "É", "€", "😀", "α", " ", "\n", "1", "_", "!"};

// A class and characters in it (for the texts planted).
struct Class {
  const char* pattern;
  std::vector<const char*> members;
};
const Class kClasses[] = {
    {".", {"a", "é", "😀", "!"}},
    {"[ab]", {"a", "b"}},
    {"[^a]", {"b", "€", "\n"}},
    {"[é€😀]", {"é", "€", "😀"}},
    {"[a-cé-ë]", {"b", "ê"}},
    {"\\w", {"a", "é", "α", "_", "1"}},
    {"\\W", {" ", "!", "€", "😀"}},
    {"\\d", {"1", "٣"}},
    {"\\s", {" ", "\n"}},
    {"[[:alpha:]]", {"a", "K"}},
    {"\\pL", {"a", "α", "É"}},
    {"\\p{Greek}", {"α"}},
    {"[^\\w]", {"!", "😀"}},
    {"(?i:k)", {"k", "K", "\u212A"}},
};
const char* const kAssertions[] = {"^", "$", "\\b", "\\B", "\\A", "\\z", "(?m:^)", "(?m:$)"};
const char* const kFlags[] = {"(?i)", "(?s)", "(?m)", "(?U)", "(?-s)", "(?i-m)", "(?-i)"};

// A pattern and, for each place in it, a way to make a text it matches (or
// nearly: assertions and folding are not looked at).
struct Node {
  enum class Kind { Text, Class, Assertion, Flags, Group, Concat, Alt, Repeat } kind;
  std::string text;                   // Text, Assertion, Flags; Group: its opening
  const Class* cls = nullptr;         // Class
  std::vector<Node> kids;             // Group (one), Concat, Alt, Repeat (one)
  int low = 0, high = 0;              // Repeat; high < 0: without end
  std::string repeat;                 // Repeat: the operator as written
  std::string flags_before_repeat;    // Repeat: flag groups between the item and its operator
};

class PatternMaker {
 public:
  explicit PatternMaker(Rng& rng) : rng_(rng) {}

  Node alt(int depth) {
    Node n{Node::Kind::Alt};
    size_t count = rng_.one_in(3) ? 2 + rng_.below(2) : 1;
    for (size_t i = 0; i < count; ++i) n.kids.push_back(concat(depth));
    return n;
  }

 private:
  Node concat(int depth) {
    Node n{Node::Kind::Concat};
    size_t count = 1 + rng_.below(4);
    for (size_t i = 0; i < count; ++i) n.kids.push_back(item(depth));
    return n;
  }

  Node item(int depth) {
    if (rng_.one_in(8)) return Node{Node::Kind::Flags, rng_.pick(kFlags)};
    Node a = atom(depth);
    if (a.kind == Node::Kind::Assertion || rng_.one_in(3)) return a;
    Node r{Node::Kind::Repeat};
    // Flags between an item and its repetition: the repetition takes the item.
    if (rng_.one_in(3)) {
      r.flags_before_repeat = rng_.pick(kFlags);
      if (rng_.one_in(3)) r.flags_before_repeat += rng_.pick(kFlags);
    }
    switch (rng_.below(12)) {
      case 0: r.low = 0, r.high = -1, r.repeat = "*"; break;  // unbounded now and then
      case 1: r.low = 1, r.high = -1, r.repeat = "+"; break;
      case 2: case 3: r.low = 0, r.high = 1, r.repeat = rng_.one_in(2) ? "?" : "??"; break;
      case 4: case 5: case 6:
        r.low = r.high = static_cast<int>(1 + rng_.below(4));
        r.repeat = "{" + std::to_string(r.low) + "}";
        break;
      default:
        r.low = static_cast<int>(rng_.below(3));
        r.high = r.low + static_cast<int>(1 + rng_.below(5));
        r.repeat = "{" + std::to_string(r.low) + "," + std::to_string(r.high) + "}" + (rng_.one_in(3) ? "?" : "");
        break;
    }
    r.kids.push_back(std::move(a));
    return r;
  }

  Node atom(int depth) {
    size_t k = rng_.below(depth > 0 ? 10 : 8);
    if (k < 3) return Node{Node::Kind::Text, rng_.pick(kChars)};
    if (k < 6) {
      Node n{Node::Kind::Class};
      n.cls = &rng_.pick(kClasses);
      return n;
    }
    if (k == 6) return Node{Node::Kind::Assertion, rng_.pick(kAssertions)};
    if (k == 7) {
      std::string quoted = std::string("\\Q") + rng_.pick(kChars) + (rng_.one_in(2) ? "." : "+");
      return Node{Node::Kind::Text, quoted + "\\E"};
    }
    const char* const openings[] = {"(", "(?:", "(?i:", "(?s:", "(?U:"};
    Node g{Node::Kind::Group, rng_.pick(openings)};
    g.kids.push_back(alt(depth - 1));
    return g;
  }

  Rng& rng_;
};

void print(const Node& n, std::string& out) {
  using K = Node::Kind;
  switch (n.kind) {
    case K::Text: case K::Assertion: case K::Flags: out += n.text; return;
    case K::Class: out += n.cls->pattern; return;
    case K::Group: out += n.text, print(n.kids[0], out), out += ')'; return;
    case K::Concat: for (const Node& k : n.kids) print(k, out); return;
    case K::Alt:
      for (size_t i = 0; i < n.kids.size(); ++i) {
        if (i > 0) out += '|';
        print(n.kids[i], out);
      }
      return;
    case K::Repeat: print(n.kids[0], out), out += n.flags_before_repeat, out += n.repeat; return;
  }
}

// A text the pattern matches unless an assertion or a case it does not
// fold says otherwise; repetitions often taken as far as they go.
void sample(const Node& n, Rng& rng, std::string& out) {
  using K = Node::Kind;
  switch (n.kind) {
    case K::Text:
      if (n.text.starts_with("\\Q")) {
        out += n.text.substr(2, n.text.size() - 4);
      } else {
        out += n.text;
      }
      return;
    case K::Class: out += n.cls->members[rng.below(n.cls->members.size())]; return;
    case K::Assertion: case K::Flags: return;
    case K::Group: sample(n.kids[0], rng, out); return;
    case K::Concat: for (const Node& k : n.kids) sample(k, rng, out); return;
    case K::Alt: sample(n.kids[rng.below(n.kids.size())], rng, out); return;
    case K::Repeat: {
      int high = n.high < 0 ? n.low + 3 : n.high;
      int times = rng.one_in(2) ? high : n.low + static_cast<int>(rng.below(static_cast<size_t>(high - n.low + 1)));
      for (int i = 0; i < times; ++i) sample(n.kids[0], rng, out);
      return;
    }
  }
}

// Filler of random characters with texts the pattern (nearly) matches
// planted among them.
std::string make_text(const Node& pattern, Rng& rng, size_t length) {
  std::string text;
  while (text.size() < length) {
    if (rng.one_in(6)) {
      sample(pattern, rng, text);
    } else {
      text += rng.pick(kChars);
    }
  }
  return text;
}

std::string show(std::string_view text, std::span<const std::string_view> groups) {
  std::string out;
  for (std::string_view g : groups)
    out += g.data() ? std::to_string(g.data() - text.data()) + "+" + std::to_string(g.size()) + " " : "- ";
  return out;
}

// Searches from `from` in one piece, in windows of `window` bytes (both
// engines) and in the windows find() sizes, for the groups and for the
// match alone (as re-seq and re-find search); all must agree, and the match
// keep to the bound. The end of the match found, or none.
std::optional<size_t> check_from(const Regex& re, const std::string& pattern, std::string_view text, size_t from,
                                 size_t window) {
  std::array<std::string_view, 3> whole{}, windowed{};
  const bool found = re.find_in_windows(text, from, whole, nullptr, 0);
  auto where = [&] { return pattern + " from " + std::to_string(from) + " window " + std::to_string(window); };
  for (int path = 0; path < 3; ++path) {
    bool got = path == 2 ? re.find(text, from, windowed)
                         : re.find_in_windows(text, from, windowed, nullptr, window, path == 1);
    EXPECT_EQ(got, found) << where() << " path " << path;
    if (got != found) return std::nullopt;
    if (found) {
      EXPECT_EQ(show(text, windowed), show(text, whole)) << where() << " path " << path;
    }
    std::array<std::string_view, 1> match{};
    got = path == 2 ? re.find(text, from, match) : re.find_in_windows(text, from, match, nullptr, window, path == 1);
    EXPECT_EQ(got, found) << where() << " match alone, path " << path;
    if (got && found) {
      EXPECT_EQ(show(text, match), show(text, std::span(whole).first(1))) << where() << " match alone, path " << path;
    }
  }
  if (!found) return std::nullopt;
  if (auto bound = re.max_match_bytes()) {
    EXPECT_LE(whole[0].size(), *bound) << where();
  }
  return static_cast<size_t>(whole[0].data() - text.data()) + whole[0].size();
}

void check_seed(uint64_t seed) {
  Rng rng(seed);
  int compiled = 0;
  constexpr int kPatterns = 10;
  for (int p = 0; p < kPatterns; ++p) {
    Node tree = PatternMaker(rng).alt(2);
    std::string pattern;
    print(tree, pattern);
    auto re = Regex::compile(pattern);
    if (!re) continue;  // a repetition of nothing, say
    ++compiled;
    const Regex& r = **re;
    // Texts the pattern matches whole keep to its bound.
    for (int i = 0; i < 4; ++i) {
      std::string s;
      sample(tree, rng, s);
      if (auto bound = r.max_match_bytes(); bound && RE2::FullMatch(s, r.engine())) {
        EXPECT_LE(s.size(), *bound) << pattern << " matches " << s;
      }
    }
    const size_t windows[] = {3, 16, 61};
    std::string text = make_text(tree, rng, 800 + rng.below(1200));
    size_t window = rng.pick(windows);
    SCOPED_TRACE("seed " + std::to_string(seed) + " pattern " + pattern);
    // The successive matches, as the natives walk them, then a few starts
    // anywhere (inside characters too).
    for (size_t from = 0; from <= text.size();) {
      auto end = check_from(r, pattern, text, from, window);
      if (!end) break;
      from = *end > from ? *end : from + 1;
    }
    for (int i = 0; i < 8; ++i) check_from(r, pattern, text, rng.below(text.size() + 1), window);
  }
  EXPECT_GT(compiled, kPatterns / 2);
}

TEST(RegexGenerated, WindowsFindWhatOneSearchFinds) {
  for (uint64_t seed : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}) {
    check_seed(seed);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace qv

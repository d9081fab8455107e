// Test helper: random source texts for comparing ways of reading them. The
// texts are drawn from a small pool of atoms, so that map keys and set
// elements repeat, often across number kinds (1, 1.0, 2/2, 9007199254740993
// against 9007199254740992.0) or namespaces; regular expressions appear
// anywhere, in entries kept and in entries a later equal key replaces;
// anonymous-function literals use %, %N and %& in every kind of collection,
// hold written (fn ...) forms and nested literals; quotes, syntax-quotes and
// discards come in between. Every text reads without error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace qv::test {

class RandomTexts {
 public:
  explicit RandomTexts(uint64_t seed) : gen_(seed) {}

  // One form, nested at most `depth` levels.
  std::string form(int depth = 4) { return form(depth, false); }

 private:
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(gen_); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  std::string atom(bool in_fn) {
    static constexpr const char* kAtoms[] = {
        "0", "1", "2", "-1", "1.0", "2.0", "0.0", "-0.0", "2/2", "4/2", "1/2", "9007199254740993",
        "9007199254740992.0", "9007199254740992", "\"s\"", "\"t\"", ":a", ":b", ":ns/a", "x", "y", "ns/x",
        "nil", "true", "false", "fn"};
    static constexpr const char* kArgs[] = {"%", "%1", "%2", "%3", "%&", "ns/%"};
    if (in_fn && chance(35)) return kArgs[below(std::size(kArgs))];
    if (chance(4)) return chance(50) ? "#\"x\"" : "#\"y+\"";
    return kAtoms[below(std::size(kAtoms))];
  }

  std::string items(int depth, bool in_fn, size_t max) {
    std::string out;
    for (size_t n = below(max + 1); n > 0; --n) out += " " + form(depth - 1, in_fn);
    return out;
  }

  // Keys and elements: atoms mostly, so that they repeat.
  std::string key(int depth, bool in_fn) { return chance(80) ? atom(in_fn) : form(depth - 1, in_fn); }

  std::string map(int depth, bool in_fn) {
    std::string out = "{";
    for (size_t n = below(6); n > 0; --n)
      out += " " + key(depth, in_fn) + " " + (chance(10) ? std::string("#\"x\"") : form(depth - 1, in_fn));
    return out + "}";
  }

  std::string set(int depth, bool in_fn) {
    std::string out = "#{";
    for (size_t n = below(5); n > 0; --n) out += " " + key(depth, in_fn);
    return out + "}";
  }

  std::string form(int depth, bool in_fn) {
    if (depth <= 0 || chance(25)) return atom(in_fn);
    switch (below(12)) {
      case 0: return "[" + items(depth, in_fn, 4) + "]";
      case 1: return "(f" + items(depth, in_fn, 3) + ")";
      case 2:
      case 3: return map(depth, in_fn);
      case 4: return set(depth, in_fn);
      case 5:
      case 6: return "#(g" + items(depth, true, 3) + ")";
      case 7: return "(fn [x]" + items(depth, in_fn, 2) + ")";
      case 8: return (chance(50) ? "'" : "`") + form(depth - 1, in_fn);
      case 9: return "~" + form(depth - 1, in_fn);
      case 10: return "#_" + form(depth - 1, in_fn) + " " + form(depth - 1, in_fn);
      default: return "(fn" + items(depth, in_fn, 3) + ")";
    }
  }

  std::mt19937_64 gen_;
};

}  // namespace qv::test

// Regex: a compiled regular expression with the pattern text it came from.
// A thin wrapper over the regular-expression engine, shared by the reader
// (literals compiled at read time) and the regular-expression natives.
//
// Patterns are rewritten into the engine's syntax before compiling (the
// pattern text kept is the one given): \d, \w and \s and their negations
// \D, \W and \S stand for the Unicode classes (decimal digits; alphabetic
// characters, marks, decimal digits, connector punctuation and join
// controls; White_Space), outside and inside brackets, and a named group
// may be written (?<name>...) as well as (?P<name>...). The escape \C (any
// single byte) is refused: a match could then end inside a character, and
// every text a match yields must be whole UTF-8 characters.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace re2 {
class RE2;
}

namespace qv {

class Regex {
 public:
  // Compiles a pattern; on failure the engine's description of the fault.
  static Result<std::shared_ptr<const Regex>, std::string> compile(std::string_view pattern);

  const std::string& pattern() const { return pattern_; }
  const re2::RE2& engine() const { return *re_; }

  // Searches text from byte offset `from` (the text before it still counts
  // for anchors and word boundaries) for the leftmost-first match. On a
  // match, groups[0] is the whole match and groups[i] capture group i, for
  // as many places as groups has (a group that took no part is empty); at
  // least one place is required.
  bool find(std::string_view text, size_t from, std::span<std::string_view> groups) const;
  // The number of capture groups, group 0 not counted.
  int group_count() const;
  // The number of the capture group with that name.
  std::optional<int> group_index(std::string_view name) const;

  // Only compile() can name the key.
  class Key {
    friend class Regex;
    Key() = default;
  };
  Regex(Key, std::string pattern, std::unique_ptr<re2::RE2> re);
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

 private:
  std::string pattern_;
  std::unique_ptr<re2::RE2> re_;
};

namespace regex_syntax {

// The pattern in the engine's syntax: (?<name> becomes (?P<name>, and with
// `unicode_classes` the class shorthands become explicit Unicode classes.
// A shorthand that ends a range inside brackets (an error) is left alone.
std::string translate(std::string_view pattern, bool unicode_classes = true);

// Whether the pattern uses \C, the engine's escape for any single byte,
// outside brackets.
bool has_any_byte(std::string_view pattern);

}  // namespace regex_syntax

}  // namespace qv

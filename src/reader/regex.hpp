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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/step_budget.hpp"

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
  // least one place is required. An empty match is taken only between
  // characters: one the engine finds between the bytes of a character (\B
  // holds there) is passed over, and the search goes on from the next
  // character.
  //
  // The engine cannot stop one search part-way. When the pattern's matches
  // have a bounded length, a long text is searched a window at a time, the
  // budget paid before each; the windows overlap by that length, so every
  // match starting in a window's own part lies wholly inside it, and the
  // answer is the one a single search gives. Otherwise the text is one
  // search. False, with the answer not to be used, when the budget says
  // stop.
  bool find(std::string_view text, size_t from, std::span<std::string_view> groups,
            StepBudget* budget = nullptr) const;
  // find() with windows of `window` bytes (each searched with the overlap
  // after it) whenever the matches' length is bounded; find() sizes its
  // windows by the time they take.
  // With `slow_path`, every window goes to the engine that find() takes
  // for windows where the automaton is slow.
  bool find_in_windows(std::string_view text, size_t from, std::span<std::string_view> groups, StepBudget* budget,
                       size_t window, bool slow_path = false) const;
  // Whether the whole text is a match, as if the pattern were anchored at
  // both ends: an alternative or a repetition is taken as far as reaching
  // the end needs. One search, paid for before it; false, with the answer
  // not to be used, when the budget says stop.
  bool full_match(std::string_view text, StepBudget* budget = nullptr) const;
  // The most bytes a match can span, when the pattern bounds it.
  std::optional<size_t> max_match_bytes() const { return max_match_bytes_; }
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
  using Clock = std::chrono::steady_clock;
  enum class Pace { Fixed, Adapted, SlowPath };
  static bool starts_on_character(std::string_view text, std::string_view match);
  bool next_on_character(std::string_view text, std::span<std::string_view> groups, StepBudget* budget,
                         size_t window, Pace pace) const;
  bool windowed(std::string_view text, size_t from, std::span<std::string_view> groups, StepBudget* budget,
                size_t window, Pace pace) const;
  bool search_paid(const re2::RE2& engine, std::string_view text, size_t begin, size_t end,
                   std::span<std::string_view> groups, StepBudget* budget, bool& found) const;
  bool search_rest(std::string_view text, size_t from, std::span<std::string_view> groups,
                   StepBudget* budget) const;
  size_t first_window() const { return first_window_; }
  size_t compute_first_window() const;
  size_t next_window(size_t window, Clock::duration took) const;
  // The engine for windows where the automaton is slow (see regex.cpp),
  // made when first needed; the main one when it cannot be made.
  const re2::RE2* slow_path() const;
  // One search of text[from, to) by the engine, the rest of text giving the
  // context.
  static bool search(const re2::RE2& engine, std::string_view text, size_t from, size_t to,
                     std::span<std::string_view> groups);
  // search for a match and its groups (any count but one).
  static bool search_groups(const re2::RE2& engine, std::string_view text, size_t from, size_t to,
                            std::span<std::string_view> groups);

  std::string pattern_;
  std::unique_ptr<re2::RE2> re_;
  std::optional<size_t> max_match_bytes_;
  uint64_t instructions_;  // of the engine's program, at least 1: the pay for a searched byte
  size_t first_window_;    // see first_window
  // A cache: a regex belongs to one thread, as the strings it searches do.
  mutable std::unique_ptr<re2::RE2> slow_path_;
  mutable bool slow_path_tried_ = false;
};

namespace regex_syntax {

// The pattern in the engine's syntax: (?<name> becomes (?P<name>, and with
// `unicode_classes` the class shorthands become explicit Unicode classes.
// A shorthand that ends a range inside brackets (an error) is left alone.
std::string translate(std::string_view pattern, bool unicode_classes = true);

// Whether the pattern uses \C, the engine's escape for any single byte,
// outside brackets.
bool has_any_byte(std::string_view pattern);

// The most bytes of UTF-8 text a match of the pattern (in the engine's
// syntax, one the engine accepted) can span, or none when a repetition
// without an upper bound (*, +, {n,}) lets it grow without end or the bound
// passes `limit`. Every character counts four bytes.
std::optional<size_t> max_match_bytes(std::string_view pattern, size_t limit);

}  // namespace regex_syntax

}  // namespace qv

#include "reader/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace qv {

namespace {
// Upper bound on the memory of one compiled expression; a larger pattern
// fails to compile instead of exhausting memory.
constexpr int64_t kMaxCompiledBytes = int64_t{8} << 20;

// A pattern whose matches may span more bytes than this is searched in one
// piece: the overlap of its windows would be most of each.
constexpr size_t kMaxWindowedMatch = size_t{64} << 10;

// Windows are sized so that one takes about kWindowTime, whichever of its
// paths the engine takes (its slow path, a simulation that follows every
// instruction of the program at every byte, can be a hundred times slower
// than its automaton): the first about kWindowWork bytes times
// instructions, the next ones by the time the last took; at least
// kMinWindow bytes and the overlap, at most kMaxWindow.
constexpr std::chrono::steady_clock::duration kWindowTime = std::chrono::milliseconds(2);
constexpr uint64_t kWindowWork = uint64_t{1} << 18;
constexpr size_t kMinWindow = size_t{1} << 10;
constexpr size_t kMaxWindow = size_t{1} << 22;

// A window searched with the automaton at more than this a byte is taken
// for one where the automaton keeps meeting new states (and throwing its
// cache away); unless the engine without one was slower still, the next
// kSlowPathWindows windows then go to it.
constexpr std::chrono::nanoseconds kSlowByteTime{100};
constexpr int kSlowPathWindows = 64;

std::unique_ptr<re2::RE2> compile_engine(std::string_view text, int64_t max_mem = kMaxCompiledBytes) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingUTF8);
  opts.set_log_errors(false);
  opts.set_max_mem(max_mem);
  return std::make_unique<re2::RE2>(re2::StringPiece(text.data(), text.size()), opts);
}

// The engine without room for its automaton: given the memory its program
// takes and little more, it goes straight to the paths that follow the
// program (a backtracker on a short text, a simulation on a long one), which
// on a pattern whose automaton meets a new state at nearly every byte are
// many times faster than building those states. None when the program does
// not fit.
std::unique_ptr<re2::RE2> compile_slow_path(const re2::RE2& re) {
  constexpr int64_t kBytesPerInstruction = 128;  // the program's share of the memory, and a little more
  auto slow = compile_engine(re.pattern(), int64_t{re.ProgramSize()} * kBytesPerInstruction + 4096);
  if (!slow->ok()) return nullptr;
  return slow;
}

// Pays for a search of `bytes` bytes: a step for each kStepBytes bytes and
// instruction of the program (the slow path's work), so the budget's owner
// looks in about every window, whichever path the engine takes.
bool paid(StepBudget* budget, uint64_t instructions, size_t bytes) {
  uint64_t steps = std::min<uint64_t>(uint64_t{bytes} * instructions / kStepBytes + 1, UINT32_MAX / 2);
  return pay(budget, static_cast<uint32_t>(steps));
}

}  // namespace

Regex::Regex(Key, std::string pattern, std::unique_ptr<re2::RE2> re)
    : pattern_(std::move(pattern)),
      re_(std::move(re)),
      max_match_bytes_(regex_syntax::max_match_bytes(re_->pattern(), kMaxWindowedMatch)),
      instructions_(static_cast<uint64_t>(std::max(re_->ProgramSize(), 1))),
      first_window_(compute_first_window()) {}
Regex::~Regex() = default;

Result<std::shared_ptr<const Regex>, std::string> Regex::compile(std::string_view pattern) {
  if (regex_syntax::has_any_byte(pattern)) return fail(std::string("invalid escape sequence: \\C (a single byte)"));
  std::string translated = regex_syntax::translate(pattern);
  auto re = compile_engine(translated);
  if (!re->ok()) {
    // The engine quotes the failing part of the pattern: when the pattern is
    // also at fault without the Unicode classes, report that in its own words.
    std::string named_only = regex_syntax::translate(pattern, false);
    if (named_only != translated) {
      auto plain = compile_engine(named_only);
      if (!plain->ok()) return fail(plain->error());
    }
    return fail(re->error());
  }
  return std::make_shared<const Regex>(Key{}, std::string(pattern), std::move(re));
}

// The engine's search starts at every byte, so an assertion alone can match
// between the bytes of a character; every other match starts on a
// character, as each item the engine matches is a whole character.
inline bool Regex::starts_on_character(std::string_view text, std::string_view match) {
  const size_t start = static_cast<size_t>(match.data() - text.data());
  return !match.empty() || start >= text.size() || (static_cast<unsigned char>(text[start]) & 0xC0) != 0x80;
}

inline bool Regex::search(const re2::RE2& engine, std::string_view text, size_t from, size_t to,
                          std::span<std::string_view> groups) {
  if (groups.size() != 1) return search_groups(engine, text, from, to, groups);
  // The match alone: the common search, with no array to clear.
  re2::StringPiece match;
  if (!engine.Match(re2::StringPiece(text.data(), text.size()), from, to, RE2::UNANCHORED, &match, 1)) return false;
  groups[0] = std::string_view(match.data(), match.size());
  return true;
}

bool Regex::search_groups(const re2::RE2& engine, std::string_view text, size_t from, size_t to,
                          std::span<std::string_view> groups) {
  const re2::StringPiece whole(text.data(), text.size());
  const size_t n = std::min<size_t>(groups.size(), static_cast<size_t>(engine.NumberOfCapturingGroups()) + 1);
  constexpr size_t kLocal = 10;
  re2::StringPiece local[kLocal];
  std::vector<re2::StringPiece> many(n > kLocal ? n : 0);
  re2::StringPiece* found = n > kLocal ? many.data() : local;
  if (!engine.Match(whole, from, to, RE2::UNANCHORED, found, static_cast<int>(n))) return false;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i < n && found[i].data() != nullptr) {
      groups[i] = std::string_view(found[i].data(), found[i].size());
    } else {
      groups[i] = std::string_view();
    }
  }
  return true;
}

// One search of [begin, end), paid for once it is done: up to the match's
// end, else the whole range (a search that stops at the first word of a
// long text pays for the word, not the text, and leaves the owner's clock
// alone). False when the budget says stop; `found` tells the search's
// answer.
inline bool Regex::search_paid(const re2::RE2& engine, std::string_view text, size_t begin, size_t end,
                               std::span<std::string_view> groups, StepBudget* budget, bool& found) const {
  found = search(engine, text, begin, end, groups);
  const size_t passed =
      found && !groups.empty() ? static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size() : end;
  return paid(budget, instructions_, std::max(passed, begin) - begin);
}

// One search from `from` to the end of the text.
inline bool Regex::search_rest(std::string_view text, size_t from, std::span<std::string_view> groups,
                               StepBudget* budget) const {
  if (from > text.size()) return false;
  bool found = false;
  return search_paid(*re_, text, from, text.size(), groups, budget, found) && found;
}

// A pattern whose matches have no bound has no windows: its search is one
// search of the rest of the text, made here without the windows' set-up
// (the common case of a walk over the matches of a text).
bool Regex::find(std::string_view text, size_t from, std::span<std::string_view> groups, StepBudget* budget) const {
  const size_t window = first_window();
  const bool found = max_match_bytes_ ? windowed(text, from, groups, budget, window, Pace::Adapted)
                                      : search_rest(text, from, groups, budget);
  return found &&
         (starts_on_character(text, groups[0]) || next_on_character(text, groups, budget, window, Pace::Adapted));
}

bool Regex::find_in_windows(std::string_view text, size_t from, std::span<std::string_view> groups,
                            StepBudget* budget, size_t window, bool slow_path) const {
  const Pace pace = slow_path ? Pace::SlowPath : Pace::Fixed;
  return windowed(text, from, groups, budget, window, pace) &&
         (starts_on_character(text, groups[0]) || next_on_character(text, groups, budget, window, pace));
}

bool Regex::full_match(std::string_view text, StepBudget* budget) const {
  return paid(budget, instructions_, text.size()) &&
         re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

// After an empty match inside a character: the next match from the
// character after it that starts on a character.
bool Regex::next_on_character(std::string_view text, std::span<std::string_view> groups, StepBudget* budget,
                              size_t window, Pace pace) const {
  do {
    size_t from = static_cast<size_t>(groups[0].data() - text.data()) + 1;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    if (!windowed(text, from, groups, budget, window, pace)) return false;
  } while (!starts_on_character(text, groups[0]));
  return true;
}

bool Regex::windowed(std::string_view text, size_t from, std::span<std::string_view> groups, StepBudget* budget,
                     size_t window, Pace pace) const {
  const bool adapt = pace == Pace::Adapted;
  if (!max_match_bytes_ || window == 0) return search_rest(text, from, groups, budget);
  if (from > text.size()) return false;
  const size_t overlap = *max_match_bytes_;
  int slow_path_windows = 0;  // windows left to search without the automaton
  // The time a byte took on the last window of each engine (zero: none
  // yet), and how many windows in a row the automaton was slow on.
  Clock::duration fast_byte{}, slow_byte{};
  int slow_streak = 0;
  // Windows are timed from the end of the first on (zero: this window is
  // not): a search that ends in its first window, as most do in a walk over
  // the matches of a text, reads no clock.
  Clock::time_point started{};
  for (size_t begin = from;;) {
    // Every match that starts before begin + window ends by `end`.
    const bool last = text.size() - begin <= window + overlap;
    const size_t end = last ? text.size() : begin + window + overlap;
    const re2::RE2* engine = re_.get();
    if (slow_path_windows > 0 || pace == Pace::SlowPath) {
      --slow_path_windows;
      engine = slow_path();
    }
    bool found = false;
    if (!search_paid(*engine, text, begin, end, groups, budget, found)) return false;
    if (found) {
      size_t start = static_cast<size_t>(groups[0].data() - text.data());
      if (last || start - begin < window) return true;
    }
    if (last) return false;
    const Clock::time_point now = adapt ? Clock::now() : Clock::time_point{};
    if (adapt && started != Clock::time_point{}) {
      const Clock::duration took = now - started;
      const Clock::duration per_byte = took / static_cast<int64_t>(end - begin);
      if (engine == re_.get()) {
        fast_byte = per_byte;
        slow_streak = fast_byte > kSlowByteTime ? slow_streak + 1 : 0;
        // Slow twice in a row (not only filling its cache): the other engine
        // is tried on one window, then kept while it is the faster.
        if (slow_streak >= 2 && (slow_byte == Clock::duration{} || slow_byte < fast_byte))
          slow_path_windows = slow_byte == Clock::duration{} ? 1 : kSlowPathWindows;
      } else {
        slow_byte = per_byte;
        if (slow_byte < fast_byte && slow_path_windows == 0) slow_path_windows = kSlowPathWindows - 1;
        if (slow_byte >= fast_byte) slow_path_windows = 0;
      }
      begin += window;
      window = next_window(window, took);
    } else {
      begin += window;
    }
    started = now;
  }
}

const re2::RE2* Regex::slow_path() const {
  if (!slow_path_tried_) {
    slow_path_ = compile_slow_path(*re_);
    slow_path_tried_ = true;
  }
  return slow_path_ ? slow_path_.get() : re_.get();
}

// The first window: about kWindowWork bytes times instructions. Set once,
// when the regex is made: every search starts with it.
size_t Regex::compute_first_window() const {
  uint64_t window = std::clamp<uint64_t>(kWindowWork / instructions_, kMinWindow, kMaxWindow);
  return static_cast<size_t>(std::max<uint64_t>(window, max_match_bytes_.value_or(0)));
}

// The window after one that took `took`: doubled when the search was quick,
// halved when it was slow (the engine's fast automaton gave up, and each
// byte costs the slow path's work), never below the overlap.
size_t Regex::next_window(size_t window, Clock::duration took) const {
  if (took < kWindowTime / 2) return std::min(window * 2, std::max(window, kMaxWindow));
  if (took > kWindowTime * 2) return std::max({window / 2, kMinWindow, max_match_bytes_.value_or(0)});
  return window;
}

int Regex::group_count() const { return re_->NumberOfCapturingGroups(); }

std::optional<int> Regex::group_index(std::string_view name) const {
  const auto& names = re_->NamedCapturingGroups();
  auto it = names.find(std::string(name));
  if (it == names.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv

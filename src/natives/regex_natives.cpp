// Regular-expression natives. Collection is held off while a native runs, so
// the match strings made here stay alive in local variables until the result
// holds them; they share the searched text's storage.
#include "natives/regex_natives.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/step_budget.hpp"
#include "base/text.hpp"
#include "natives/args.hpp"
#include "natives/coll.hpp"
#include "natives/text_builder.hpp"
#include "reader/regex.hpp"
#include "vm/vm.hpp"

namespace qv {

namespace {

using RegexPtr = std::shared_ptr<const Regex>;

Result<RegexPtr, VMError> get_regex(const VM& vm, VMValue v) {
  if (const RegexObj* r = vm.object_as<RegexObj>(v)) return r->regex;
  return fail(VMError::type_error("expected a regex"));
}

Result<RegexPtr, VMError> compile_or_error(std::string_view pattern) {
  auto re = Regex::compile(pattern);
  if (!re) return fail(VMError::value_error("invalid regex: " + re.error()));
  return *re;
}

size_t offset_in(std::string_view text, std::string_view part) {
  return part.data() == nullptr ? 0 : static_cast<size_t>(part.data() - text.data());
}

// Calls f(start, end) with the byte bounds of each successive match, groups
// holding the match and its groups, until f answers false. Each search
// resumes where the previous match ended; an empty match that ends where the
// previous one ended is skipped and the search moves on one character. The
// host is asked in before each search and as it goes; its halt ends the
// walk.
template <class F>
Result<void, VMError> each_match(VM& vm, const Regex& re, std::string_view text, std::span<std::string_view> groups,
                                 F&& f) {
  size_t pos = 0;
  std::optional<size_t> last_end;
  for (;;) {
    if (auto r = vm.host_point(); !r) return r;
    if (pos > text.size()) return {};
    if (!re.find(text, pos, groups, &vm.host)) {
      if (vm.host.stopped()) return fail(vm.host.halt_error());
      return {};
    }
    size_t start = offset_in(text, groups[0]);
    size_t end = start + groups[0].size();
    if (start == end && last_end == end) {
      if (end >= text.size()) return {};
      pos = end + text::decode_utf8(text, end).len;
      continue;
    }
    if (!f(start, end)) return {};
    last_end = end;
    pos = end;
  }
}

// A replacement text with its group references resolved against one regex:
// literal pieces and group numbers (a missing group is never filled).
class Replacement {
 public:
  Replacement(std::string_view r, const Regex& re) : re_(re) { parse(r); }

  // Places a search needs: group 0 and every group referred to.
  size_t places() const { return max_group_ + 1; }

  bool expand(TextBuilder& out, std::span<const std::string_view> groups) const {
    for (const Piece& p : pieces_) {
      std::string_view part = p.group < 0 ? p.literal : groups[static_cast<size_t>(p.group)];
      if (!out.append(part)) return false;
    }
    return true;
  }

 private:
  struct Piece {
    std::string_view literal;
    int group = -1;  // -1: the literal
  };

  static bool is_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }

  // $$, ${name}, ${n}, $name and $n; any other "$" stays.
  void parse(std::string_view r) {
    size_t lit = 0;
    for (size_t i = 0; i < r.size();) {
      if (r[i] != '$' || i + 1 == r.size()) {
        ++i;
        continue;
      }
      size_t ref_begin, ref_end, next;
      if (r[i + 1] == '$') {
        add_literal(r.substr(lit, i + 1 - lit));  // the text so far and one "$"
        lit = i += 2;
        continue;
      }
      if (r[i + 1] == '{') {
        size_t close = r.find('}', i + 2);
        if (close == std::string_view::npos) {
          ++i;
          continue;
        }
        ref_begin = i + 2, ref_end = close, next = close + 1;
      } else {
        size_t j = i + 1;
        while (j < r.size() && is_name_char(r[j])) ++j;
        if (j == i + 1) {
          ++i;
          continue;
        }
        ref_begin = i + 1, ref_end = j, next = j;
      }
      add_literal(r.substr(lit, i - lit));
      add_group(r.substr(ref_begin, ref_end - ref_begin));
      lit = i = next;
    }
    add_literal(r.substr(lit));
  }

  void add_literal(std::string_view s) {
    if (!s.empty()) pieces_.push_back({s, -1});
  }

  // A group by number when the reference is all digits, else by name; one
  // that does not exist adds nothing.
  void add_group(std::string_view ref) {
    std::optional<int> group;
    if (!ref.empty() && ref.find_first_not_of("0123456789") == std::string_view::npos) {
      auto n = text::parse_int(ref);
      if (n && *n <= re_.group_count()) group = static_cast<int>(*n);
    } else {
      group = re_.group_index(ref);
    }
    if (!group) return;
    pieces_.push_back({{}, *group});
    max_group_ = std::max(max_group_, static_cast<size_t>(*group));
  }

  const Regex& re_;
  std::vector<Piece> pieces_;
  size_t max_group_ = 0;
};

// A string pattern: r in place of each occurrence of the literal text, or of
// the first; the empty text occurs at every character boundary. The text is
// searched a chunk at a time, paying for each, and the builder pays for
// what it copies; false when the text grows too large or the budget stops.
bool replace_literal(TextBuilder& out, std::string_view s, std::string_view pat, std::string_view r, bool all,
                     StepBudget* budget) {
  if (pat.empty()) {
    if (!all) return out.append(r) && out.append(s);
    for (size_t pos = 0; pos < s.size();) {
      size_t len = text::decode_utf8(s, pos).len;
      if (!out.append(r) || !out.append(s.substr(pos, len))) return false;
      pos += len;
    }
    return out.append(r);
  }
  size_t copied = 0;
  for (size_t from = 0; from < s.size();) {
    if (!pay(budget, kTextChunkSteps)) return false;
    // Occurrences that start in [from, from + kTextChunk).
    size_t hit = s.substr(0, std::min(s.size() - from, kTextChunk + pat.size() - 1) + from).find(pat, from);
    if (hit == std::string_view::npos) {
      from += kTextChunk;
      continue;
    }
    if (!out.append(s.substr(copied, hit - copied)) || !out.append(r)) return false;
    copied = from = hit + pat.size();
    if (!all) break;
  }
  return out.append(s.substr(copied));
}

// A regex pattern: each match (or the first) replaced by r with its group
// references expanded.
Result<void, VMError> replace_regex(VM& vm, TextBuilder& out, std::string_view s, const Regex& re,
                                    std::string_view r, bool all) {
  Replacement rep(r, re);
  std::vector<std::string_view> groups(rep.places());
  size_t copied = 0;
  bool ok = true;
  auto walked = each_match(vm, re, s, groups, [&](size_t start, size_t end) {
    ok = out.append(s.substr(copied, start - copied)) && rep.expand(out, groups);
    copied = end;
    return ok && all;
  });
  if (!walked) return walked;
  if (!ok || !out.append(s.substr(copied))) return fail(text_too_large());
  return {};
}

NativeResult replace_with(VM& vm, NativeArgs args, bool all) {
  if (auto e = check_exact(args, 3)) return fail(*e);
  auto s = get_string(vm, args[0]);
  if (!s) return fail(s.error());
  auto r = get_string(vm, args[2]);
  if (!r) return fail(r.error());
  TextBuilder out(&vm.host);
  if (const SharedString* pat = vm.string_of(args[1])) {
    if (!replace_literal(out, s->view(), pat->view(), r->view(), all, &vm.host)) return fail(text_too_large());
  } else if (const RegexObj* re = vm.object_as<RegexObj>(args[1])) {
    RegexPtr keep = re->regex;
    if (auto done = replace_regex(vm, out, s->view(), *keep, r->view(), all); !done) return fail(done.error());
  } else {
    return type_error(all ? "replace pattern must be string or regex" : "replace-first pattern must be string or regex");
  }
  auto text = out.shared();
  if (!text) return fail(vm.host.halt_error());
  return vm.alloc_string(std::move(*text));
}

// The regex and the text of a two-argument search.
Result<std::pair<RegexPtr, SharedString>, VMError> regex_and_text(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 2)) return fail(*e);
  auto re = get_regex(vm, args[0]);
  if (!re) return fail(re.error());
  auto s = get_string(vm, args[1]);
  if (!s) return fail(s.error());
  return std::pair{std::move(*re), std::move(*s)};
}

}  // namespace

// (re-pattern text): a new regular-expression object.
NativeResult native_re_pattern(VM& vm, NativeArgs args) {
  if (auto e = check_exact(args, 1)) return fail(*e);
  auto s = get_string(vm, args[0]);
  if (!s) return fail(s.error());
  auto re = compile_or_error(s->view());
  if (!re) return fail(re.error());
  return VMValue::heap(vm.alloc(RegexObj{std::move(*re)}));
}

// (re-find re s): the first match, or nil.
NativeResult native_re_find(VM& vm, NativeArgs args) {
  auto in = regex_and_text(vm, args);
  if (!in) return fail(in.error());
  const auto& [re, s] = *in;
  std::array<std::string_view, 1> m;
  if (!re->find(s.view(), 0, m, &vm.host)) return VMValue::nil();
  return vm.alloc_string(s.substr(offset_in(s.view(), m[0]), m[0].size()));
}

// (re-matches re s): s when the whole of it matches, else nil. A text longer
// than any match the pattern allows is not searched. The compiled pattern is
// matched anchored at both ends, so every pattern re-find takes is taken
// here too (wrapping its text in anchors would let an unclosed \Q quote
// them).
NativeResult native_re_matches(VM& vm, NativeArgs args) {
  auto in = regex_and_text(vm, args);
  if (!in) return fail(in.error());
  const auto& [re, s] = *in;
  if (auto longest = re->max_match_bytes(); longest && s.size() > *longest) return VMValue::nil();
  if (!re->full_match(s.view(), &vm.host)) return VMValue::nil();
  return vm.alloc_string(s);
}

// (re-seq re s): a list of the texts of the successive matches.
NativeResult native_re_seq(VM& vm, NativeArgs args) {
  auto in = regex_and_text(vm, args);
  if (!in) return fail(in.error());
  const auto& [re, s] = *in;
  VVec found;
  std::array<std::string_view, 1> m;
  auto walked = each_match(vm, *re, s.view(), m, [&](size_t start, size_t end) {
    found.push_back_inplace(vm.alloc_string(s.substr(start, end - start)));
    return true;
  });
  if (!walked) return abandon_build(vm, std::move(found), walked.error());
  return vm.make_seq(std::move(found), SeqKind::List);
}

// (replace s pattern r) and (replace-first s pattern r).
NativeResult native_replace(VM& vm, NativeArgs args) { return replace_with(vm, args, true); }
NativeResult native_replace_first(VM& vm, NativeArgs args) { return replace_with(vm, args, false); }

}  // namespace qv

#include "reader/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

namespace qv {

namespace {
// Upper bound on the memory of one compiled expression; a larger pattern
// fails to compile instead of exhausting memory.
constexpr int64_t kMaxCompiledBytes = int64_t{8} << 20;

std::unique_ptr<re2::RE2> compile_engine(const std::string& text) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingUTF8);
  opts.set_log_errors(false);
  opts.set_max_mem(kMaxCompiledBytes);
  return std::make_unique<re2::RE2>(re2::StringPiece(text.data(), text.size()), opts);
}

}  // namespace

Regex::Regex(Key, std::string pattern, std::unique_ptr<re2::RE2> re) : pattern_(std::move(pattern)), re_(std::move(re)) {}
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

bool Regex::find(std::string_view text, size_t from, std::span<std::string_view> groups) const {
  const size_t n = std::min<size_t>(groups.size(), static_cast<size_t>(group_count()) + 1);
  constexpr size_t kLocal = 10;
  re2::StringPiece local[kLocal];
  std::vector<re2::StringPiece> many(n > kLocal ? n : 0);
  re2::StringPiece* found = n > kLocal ? many.data() : local;
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, found,
                  static_cast<int>(n)))
    return false;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i < n && found[i].data() != nullptr) {
      groups[i] = std::string_view(found[i].data(), found[i].size());
    } else {
      groups[i] = std::string_view();
    }
  }
  return true;
}

int Regex::group_count() const { return re_->NumberOfCapturingGroups(); }

std::optional<int> Regex::group_index(std::string_view name) const {
  const auto& names = re_->NamedCapturingGroups();
  auto it = names.find(std::string(name));
  if (it == names.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv

#include "reader/regex.hpp"

#include <re2/re2.h>

namespace qv {

namespace {
// Upper bound on the memory of one compiled expression; a larger pattern
// fails to compile instead of exhausting memory.
constexpr int64_t kMaxCompiledBytes = int64_t{8} << 20;
}  // namespace

Regex::Regex(Key, std::string pattern, std::unique_ptr<re2::RE2> re) : pattern_(std::move(pattern)), re_(std::move(re)) {}
Regex::~Regex() = default;

Result<std::shared_ptr<const Regex>, std::string> Regex::compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingUTF8);
  opts.set_log_errors(false);
  opts.set_max_mem(kMaxCompiledBytes);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return fail(re->error());
  return std::make_shared<const Regex>(Key{}, std::string(pattern), std::move(re));
}

}  // namespace qv

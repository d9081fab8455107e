// Regex: a compiled regular expression with the pattern text it came from.
// A thin wrapper over the regular-expression engine, shared by the reader
// (literals compiled at read time) and the regular-expression natives.
#pragma once
#include <memory>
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

}  // namespace qv

// The xpath query language: a path of text such as /users/*[.age >= 18]/name
// read into an optic value. The parser is hand-written and iterative: one
// cursor over the UTF-8 text, a loop over the segments, predicates that do
// not nest.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "natives/optics_core.hpp"

namespace qv::xpath {

class Parser {
 public:
  Parser(optics::Ctx& ctx, std::string_view text) : ctx_(ctx), text_(text) {}

  // The whole path as a new optic value, or the ValueError of the first
  // construct that does not parse.
  Result<VMValue, VMError> parse();

 private:
  Result<OpticKind, VMError> parse_segment();
  Result<OpticKind, VMError> parse_predicate();
  Result<OpticKind, VMError> parse_index_or_slice();
  // A segment's optic followed by a predicate when "[" comes next.
  Result<OpticKind, VMError> with_predicate(OpticKind segment);
  Result<CompareOp, VMError> parse_operator();
  Result<VMValue, VMError> parse_literal();
  std::optional<int64_t> parse_optional_number();
  std::string_view parse_identifier();
  void skip_whitespace();
  std::optional<char32_t> peek() const;
  void advance();
  bool next_is(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  HeapKey store(OpticKind k);
  HeapKey keyword_box(std::string_view name);

  optics::Ctx& ctx_;
  std::string_view text_;
  size_t pos_ = 0;  // a byte offset, always on a character boundary
};

}  // namespace qv::xpath

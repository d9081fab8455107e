// Span: where a form or an error lies in a source text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qv {

struct Span {
  size_t start = 0;  // byte offset of the first byte
  size_t end = 0;    // byte offset just past the last byte
  size_t line = 0;   // 0-based line of start
  size_t col = 0;    // 0-based column of start, in characters
  std::optional<uint32_t> source_id;  // interned source name, if any

  friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace qv

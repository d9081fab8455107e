// TextBuilder: the text of a native's string result under construction,
// refusing to grow beyond kMaxTextBytes. A longer result (the printed form of
// a value whose shared parts unfold to billions of elements, a replacement
// repeated at every character of a long text) fails with the ValueError
// "string too large" instead of exhausting memory.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "heap/error.hpp"
#include "heap/value.hpp"

namespace qv {

class VM;

// 256 MiB on every target.
inline constexpr size_t kMaxTextBytes = size_t{1} << 28;

inline VMError text_too_large() { return VMError::value_error("string too large"); }

class TextBuilder {
 public:
  // Each gives false, leaving a partial text, when the text would grow
  // beyond kMaxTextBytes.
  bool append(std::string_view s) {
    if (s.size() > kMaxTextBytes - text_.size()) return false;
    text_ += s;
    return true;
  }
  bool append(char c) { return append(std::string_view(&c, 1)); }
  // The display form (pr false) or the readable form (pr true) of v.
  bool append_printed(const VM& vm, VMValue v, bool pr);

  const std::string& text() const { return text_; }
  size_t size() const { return text_.size(); }

 private:
  std::string text_;
};

}  // namespace qv

// TextBuilder: the text of a native's string result under construction,
// refusing to grow beyond kMaxTextBytes. A longer result (the printed form of
// a value whose shared parts unfold to billions of elements, a replacement
// repeated at every character of a long text) fails with the ValueError
// "string too large" instead of exhausting memory.
//
// A builder given a budget pays it for the bytes it copies, a long text a
// piece at a time; once the budget says stop, every append fails too, and
// the partial text is not to be used.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/shared_string.hpp"
#include "base/step_budget.hpp"

#include "heap/error.hpp"
#include "heap/value.hpp"

namespace qv {

class VM;

// 256 MiB on every target.
inline constexpr size_t kMaxTextBytes = size_t{1} << 28;

inline VMError text_too_large() { return VMError::value_error("string too large"); }

class TextBuilder {
 public:
  TextBuilder() = default;
  explicit TextBuilder(StepBudget* budget) : budget_(budget) {}

  // Each gives false, leaving a partial text, when the text would grow
  // beyond kMaxTextBytes or the budget said stop.
  bool append(std::string_view s) {
    if (s.size() > kMaxTextBytes - text_.size()) return false;
    if (s.size() > kTextChunk) [[unlikely]]
      return append_long(s);
    text_ += s;
    return paid(s.size());
  }
  bool append(char c) {
    if (text_.size() >= kMaxTextBytes) return false;
    text_ += c;
    return paid(1);
  }
  // Room for a text of n bytes in all (none beyond the limit).
  void reserve(size_t n) { text_.reserve(std::min(n, kMaxTextBytes)); }
  // The display form (pr false) or the readable form (pr true) of v.
  bool append_printed(const VM& vm, VMValue v, bool pr);

  const std::string& text() const { return text_; }
  // The text as a string of its own, copied a chunk at a time and paid for
  // like an append; empty when the budget says stop.
  std::optional<SharedString> shared() const {
    return SharedString::copied_in_pieces(text_, kTextChunk, [this] { return pay(budget_, kTextChunkSteps); });
  }
  size_t size() const { return text_.size(); }

 private:
  // Counts n bytes copied; pays for them a chunk at a time. The common
  // case, short of a chunk, stays a compare: an append inlines into the
  // loops of join and str.
  bool paid(size_t n) {
    unpaid_ += n;
    return unpaid_ < kTextChunk || pay_unpaid();
  }
  [[gnu::noinline]] bool pay_unpaid() {
    auto steps = static_cast<uint32_t>(unpaid_ / kStepBytes);
    unpaid_ = 0;
    return pay(budget_, steps);
  }

  // A long text, copied a chunk at a time; the room for it is made at once
  // (at least doubling, as appending does).
  [[gnu::noinline]] bool append_long(std::string_view s) {
    if (text_.capacity() - text_.size() < s.size())
      text_.reserve(std::min(std::max(text_.size() + s.size(), 2 * text_.capacity()), kMaxTextBytes));
    for (size_t pos = 0; pos < s.size(); pos += kTextChunk) {
      text_ += s.substr(pos, kTextChunk);
      if (!paid(std::min(kTextChunk, s.size() - pos))) return false;
    }
    return true;
  }

  std::string text_;
  StepBudget* budget_ = nullptr;
  size_t unpaid_ = 0;  // bytes copied since the last payment
};

}  // namespace qv

/*
 * Makes reader errors and turns the kind of an error into display text by visiting its variant.
 * The prefix belongs to the text alone: reader_message gives back the message as it was passed in.
 */
#include "reader/error.hpp"

#include <type_traits>

namespace qv {

Error Error::reader(std::string message, Span span) {
  Error e{ErrorKind{ErrorKind::Reader{std::move(message)}}, span, {}, {}, std::nullopt};
  return e;
}

const std::string* Error::reader_message() const {
  // The pointer leads into this Error, so it must not outlive it.
  if (const auto* r = std::get_if<ErrorKind::Reader>(&kind.kind)) return &r->message;
  return nullptr;
}

std::string Error::to_string() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        // K is the alternative without const or reference, so the branch is chosen at compile
        // time.
        if constexpr (std::is_same_v<K, ErrorKind::Reader>) {
          return "Reader error: " + k.message;
        } else if constexpr (std::is_same_v<K, ErrorKind::Eval> || std::is_same_v<K, ErrorKind::Exception>) {
          return k.message;
        } else if constexpr (std::is_same_v<K, ErrorKind::Arity>) {
          return "Arity error: expected " + k.expected + ", got " + std::to_string(k.got);
        } else if constexpr (std::is_same_v<K, ErrorKind::Type>) {
          return "Type error: expected " + k.expected + ", got " + k.got;
        } else if constexpr (std::is_same_v<K, ErrorKind::IndexOutOfBounds>) {
          return "Index " + std::to_string(k.index) + " out of bounds for length " + std::to_string(k.len);
        } else if constexpr (std::is_same_v<K, ErrorKind::Recur>) {
          return "Internal recur signal";
        } else {
          // An alternative added to ErrorKind without a branch above stops the build here.
          static_assert(std::is_same_v<K, ErrorKind::ContinuationUsedTwice>);
          return "Continuation resumed more than once (one-shot violation)";
        }
      },
      kind.kind);
}

}  // namespace qv

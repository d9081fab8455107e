// Error: every failure of the embedding's own work, as one value. Its display
// text becomes the message of the Python exception that the binding layer
// makes of it, in one place.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "embed/runtime_api.hpp"

namespace qv::embed {

// The texts of nesting failures, the messages of the RecursionErrors they become.
inline constexpr const char* kNestingMessage = "maximum nesting depth exceeded while converting a value";
inline constexpr const char* kDeepEvalMessage =
    "maximum recursion depth exceeded: evaluations nested too deeply on this thread";

class Error {
 public:
  enum class Kind : uint8_t {
    Quorvel,         // a failed evaluation (reader, compile or runtime error)
    Type,            // expected / got; kept for completeness, never made
    Edn,             // EDN text that cannot be read
    Handler,         // a host callback's failure
    EffectNotFound,  // a name that is not bound to an effect
    Nesting,         // data nested, or evaluations recursing, deeper than allowed
    Stop,            // the host stopped the evaluation (an interrupt, an exit)
  };

  static Error quorvel(EvalError e) { return Error(Kind::Quorvel, std::move(e)); }
  static Error type(std::string expected, std::string got) {
    return Error(Kind::Type, std::pair<std::string, std::string>(std::move(expected), std::move(got)));
  }
  static Error edn(std::string reader_error) { return Error(Kind::Edn, std::move(reader_error)); }
  static Error handler(std::string text) { return Error(Kind::Handler, std::move(text)); }
  static Error effect_not_found(std::string name) { return Error(Kind::EffectNotFound, std::move(name)); }
  static Error nesting(std::string text = kNestingMessage) { return Error(Kind::Nesting, std::move(text)); }
  static Error stop(std::string text) { return Error(Kind::Stop, std::move(text)); }

  Kind kind() const { return kind_; }
  // The wrapped evaluation failure of a Quorvel error, else nullptr.
  const EvalError* eval_error() const { return std::get_if<EvalError>(&detail_); }

  // "compile error: ...", "type error: expected {}, got {}", "invalid EDN: {}",
  // "handler error: {}", "effect not found: {}", the nesting text, or
  // "evaluation stopped: {}".
  std::string display() const;
  // True when this is the failure of an evaluation that a callback's error
  // ended: the runtime error that the adapters made of `callback_error`,
  // left uncaught.
  bool reports(const Error& callback_error) const;

 private:
  using Detail = std::variant<std::string, std::pair<std::string, std::string>, EvalError>;
  Error(Kind k, Detail d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  Detail detail_;
};

}  // namespace qv::embed

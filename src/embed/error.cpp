/*
 * Renders an embedding error as text and recognises a callback's error after it has passed through
 * the machine. Both depend on kind_ matching the alternative held in detail_, which the named
 * constructors ensure.
 */
#include "embed/error.hpp"

namespace qv::embed {

std::string Error::display() const {
  switch (kind_) {
    case Kind::Quorvel: return std::get<EvalError>(detail_).display();
    case Kind::Type: {
      const auto& [expected, got] = std::get<std::pair<std::string, std::string>>(detail_);
      return "type error: expected " + expected + ", got " + got;
    }
    case Kind::Edn: return "invalid EDN: " + std::get<std::string>(detail_);
    case Kind::Handler: return "handler error: " + std::get<std::string>(detail_);
    case Kind::EffectNotFound: return "effect not found: " + std::get<std::string>(detail_);
    case Kind::Nesting: return std::get<std::string>(detail_);
    case Kind::Stop: return "evaluation stopped: " + std::get<std::string>(detail_);
  }
  return {};
}

bool Error::reports(const Error& callback_error) const {
  const EvalError* e = eval_error();
  // Without the runtime check, the std::get below would throw for a reader or compile error.
  if (!e || !e->is_runtime()) return false;
  const VMError& vm_error = std::get<RichVMError>(e->error).kind;
  // A Handler error with text boom matches a ValueError whose text is "handler error: boom".
  return vm_error.kind() == VMErrorKind::ValueError && vm_error.text() == callback_error.display();
}

}  // namespace qv::embed

/*
 * Turns an error kind into its display text and builds boxed errors for the compiler. The builders
 * copy the message views into owned strings, so the caller's text need not outlive the call, and
 * the finished CompileError converts to ErrorBox on return.
 */
#include "compiler/compile_error.hpp"

namespace qv {

std::string CompileErrorKind::to_string() const {
  // The cases cover every Tag and there is no default, so the return after the switch is reached
  // only by a value outside the enumerators.
  switch (tag) {
    case Tag::UnsupportedExpression: return "unsupported expression: " + text;
    case Tag::EmptyList: return "empty list";
    case Tag::InvalidSyntax: return "invalid syntax: " + text;
    case Tag::TooManyLocals: return "too many locals (max 256)";
    case Tag::TooManyConstants: return "too many constants (max 65536)";
    case Tag::UndefinedVariable: return "undefined variable: " + text;
    case Tag::UndefinedMacro: return "undefined macro: " + text;
    case Tag::MacroExpansionError: return "macro expansion error: " + text;
    case Tag::InvalidMacroResult: return "invalid macro result: " + text;
    case Tag::DuplicateParameter: return "duplicate parameter: " + text;
  }
  return text;
}

ErrorBox syntax_error(std::string_view msg, const std::optional<Span>& span) {
  return CompileError::syntax(std::string(msg), span);
}

ErrorBox syntax_error(std::string_view msg, const std::optional<Span>& span, std::string_view use_instead) {
  return CompileError::syntax(std::string(msg), span).with_use_instead(std::string(use_instead));
}

ErrorBox kind_error(CompileErrorKind::Tag tag, std::string_view text, const std::optional<Span>& span) {
  // The text is stored even for kinds such as EmptyList, whose display ignores it, and it still
  // counts when two kinds are compared.
  return CompileError::make(CompileErrorKind{tag, std::string(text)}).with_span(span);
}

}  // namespace qv

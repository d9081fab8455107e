// CompileError: why a form failed to compile, with the span of the element
// concerned, an optional hint and related spans. Its display is the text of
// its kind alone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "heap/box.hpp"
#include "reader/error.hpp"
#include "reader/span.hpp"

namespace qv {

struct CompileErrorKind {
  enum class Tag : uint32_t {
    UnsupportedExpression = 0,
    EmptyList = 1,
    InvalidSyntax = 2,
    TooManyLocals = 3,
    TooManyConstants = 4,
    UndefinedVariable = 5,
    UndefinedMacro = 6,
    MacroExpansionError = 7,
    InvalidMacroResult = 8,
    DuplicateParameter = 9,
  };

  Tag tag = Tag::InvalidSyntax;
  std::string text;  // the payload; empty for the kinds without one

  static CompileErrorKind unsupported_expression(std::string what) {
    return {Tag::UnsupportedExpression, std::move(what)};
  }
  static CompileErrorKind empty_list() { return {Tag::EmptyList, {}}; }
  static CompileErrorKind invalid_syntax(std::string msg) { return {Tag::InvalidSyntax, std::move(msg)}; }
  static CompileErrorKind too_many_locals() { return {Tag::TooManyLocals, {}}; }
  static CompileErrorKind too_many_constants() { return {Tag::TooManyConstants, {}}; }
  static CompileErrorKind undefined_variable(std::string name) {
    return {Tag::UndefinedVariable, std::move(name)};
  }
  static CompileErrorKind undefined_macro(std::string name) { return {Tag::UndefinedMacro, std::move(name)}; }
  static CompileErrorKind macro_expansion_error(std::string msg) {
    return {Tag::MacroExpansionError, std::move(msg)};
  }
  static CompileErrorKind invalid_macro_result(std::string msg) {
    return {Tag::InvalidMacroResult, std::move(msg)};
  }
  static CompileErrorKind duplicate_parameter(std::string name) {
    return {Tag::DuplicateParameter, std::move(name)};
  }

  // "invalid syntax: let bindings must be a vector", "too many locals (max 256)", ...
  std::string to_string() const;
  friend bool operator==(const CompileErrorKind&, const CompileErrorKind&) = default;
};

struct CompileError {
  CompileErrorKind kind;
  std::optional<Span> span;  // of the offending form or element
  std::optional<Hint> hint;  // only UseInstead texts are used
  std::vector<RelatedSpan> related;

  static CompileError make(CompileErrorKind kind) { return CompileError{std::move(kind), {}, {}, {}}; }
  // The most common error: InvalidSyntax with a message and a span.
  static CompileError syntax(std::string msg, std::optional<Span> span = std::nullopt) {
    return make(CompileErrorKind::invalid_syntax(std::move(msg))).with_span(span);
  }

  CompileError with_span(std::optional<Span> s) && {
    span = s;
    return std::move(*this);
  }
  CompileError with_hint(Hint h) && {
    hint = std::move(h);
    return std::move(*this);
  }
  CompileError with_use_instead(std::string text) && {
    return std::move(*this).with_hint(Hint{Hint::UseInstead{std::move(text)}});
  }
  CompileError with_related(RelatedSpan r) && {
    related.push_back(std::move(r));
    return std::move(*this);
  }

  // The display of the kind; span, hint and related spans are not shown.
  std::string to_string() const { return kind.to_string(); }
};

// A compile error held out of line: the error type of the compiler's own
// results. It keeps every result one pointer wider than its value, which
// matters because results pass up through every level of nesting of the
// compiler's recursion. A CompileError converts to it implicitly.
class ErrorBox {
 public:
  ErrorBox(CompileError e) : e_(std::move(e)) {}  // NOLINT: implicit on purpose
  CompileError& operator*() { return *e_; }
  const CompileError& operator*() const { return *e_; }
  CompileError* operator->() { return e_.get(); }
  const CompileError* operator->() const { return e_.get(); }

 private:
  Box<CompileError> e_;  // never empty
};

static_assert(sizeof(ErrorBox) == sizeof(void*));

// Builders of errors. They are kept out of line so that the temporaries of
// building an error never occupy the frames of the compiler's recursive
// functions, whose size bounds how deep a form can nest.
[[gnu::noinline]] ErrorBox syntax_error(std::string_view msg, const std::optional<Span>& span = std::nullopt);
[[gnu::noinline]] ErrorBox syntax_error(std::string_view msg, const std::optional<Span>& span,
                                        std::string_view use_instead);
// An error of another kind, with its payload text.
[[gnu::noinline]] ErrorBox kind_error(CompileErrorKind::Tag tag, std::string_view text = {},
                                      const std::optional<Span>& span = std::nullopt);

}  // namespace qv

// defmacro, macroexpand and the expansion of macro calls. Not built yet: the
// forms are recognised so that they never compile as calls, and expansion
// is reached only through a non-empty macro table.
#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"

namespace qv {

CResult<void> Compiler::compile_defmacro(const List& list) {
  return fail(syntax_error("defmacro is not available yet", forms::head_span(list)));
}

CResult<void> Compiler::compile_macroexpand(const List& list, const std::optional<Span>&, bool recursive) {
  return fail(syntax_error(recursive ? "macroexpand is not available yet" : "macroexpand-1 is not available yet",
                                   forms::head_span(list)));
}

CResult<Value> Compiler::expand_macro(uint32_t name, const std::vector<Value>&, const std::optional<Span>& span) {
  if (!macros_.contains(name))
    return fail(kind_error(CompileErrorKind::Tag::UndefinedMacro, interner_->text(name), span));
  if (!env_) return fail(syntax_error("macro expansion requires VM", span));
  return fail(kind_error(CompileErrorKind::Tag::MacroExpansionError, "macro expansion is not available yet", span));
}

}  // namespace qv

// defmacro, macroexpand and the expansion of macro calls. Not built yet: the
// forms are recognised so that they never compile as calls, and expansion
// is reached only through a non-empty macro table.
#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"

namespace qv {

CResult<void> Compiler::compile_defmacro(const List& list) {
  return fail(CompileError::syntax("defmacro is not available yet", forms::head_span(list)));
}

CResult<void> Compiler::compile_macroexpand(const List& list, std::optional<Span>, bool recursive) {
  return fail(CompileError::syntax(recursive ? "macroexpand is not available yet" : "macroexpand-1 is not available yet",
                                   forms::head_span(list)));
}

CResult<Value> Compiler::expand_macro(uint32_t name, const std::vector<Value>&, std::optional<Span> span) {
  if (!macros_.contains(name))
    return fail(CompileError::make(CompileErrorKind::undefined_macro(std::string(interner_->text(name)))).with_span(span));
  if (!vm_) return fail(CompileError::syntax("macro expansion requires VM", span));
  return fail(CompileError::make(CompileErrorKind::macro_expansion_error("macro expansion is not available yet"))
                  .with_span(span));
}

}  // namespace qv

// effect, perform and with-handler. Not built yet: the forms are recognised
// so that they never compile as calls.
#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"

namespace qv {

CResult<void> Compiler::compile_effect(const List& list) {
  return fail(syntax_error("effect is not available yet", forms::head_span(list)));
}

CResult<void> Compiler::compile_perform(const List& list) {
  return fail(syntax_error("perform is not available yet", forms::head_span(list)));
}

CResult<void> Compiler::compile_with_handler(const List& list) {
  return fail(syntax_error("with-handler is not available yet", forms::head_span(list)));
}

}  // namespace qv

// defdata: algebraic data types. Not built yet: the form is recognised so
// that it never compiles as a call.
#include "compiler/compiler.hpp"
#include "compiler/forms.hpp"

namespace qv {

CResult<void> Compiler::compile_defdata(const List& list) {
  return fail(syntax_error("defdata is not available yet", forms::head_span(list)));
}

}  // namespace qv

// The module's exception classes and to_py_err, the one place where an
// embedding Error becomes a Python exception.
#pragma once
#include "python/py.hpp"

#include "embed/error.hpp"

namespace qv::py {

enum class ExceptionClass : uint8_t { Quorvel, Eval, Compile, Handler, EffectNotFound };

// The class, made on its first use and kept for the process's life (the
// base class first); nullptr with the Python error set if making it fails.
PyObject* exception_class(ExceptionClass which);

// Raises the error as the exception of its class, with the error's display
// text as its one argument: reader and compile errors as CompileError,
// runtime errors as EvalError, a nesting failure as RecursionError. Gives
// nullptr for the caller to return.
PyObject* to_py_err(const embed::Error& e);

}  // namespace qv::py

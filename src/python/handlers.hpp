// The Python layer of host callbacks: a Python callable made into a handler
// callback (called as handler(op, args), answering a pair of "resume" or
// "abort" and a value) or a native callback (called as func(*args)). Each
// takes the interpreter lock as a nesting step for its Python part and gives
// it back before the engine layer places the answer into the runtime. Every
// Python failure becomes Error::handler with the exception's type name and
// text; the exception is cleared.
#pragma once
#include "python/py.hpp"

#include <memory>

#include "embed/adapters.hpp"

namespace qv::py {

std::shared_ptr<const embed::HandlerCallback> python_handler(PyObject* callable);
std::shared_ptr<const embed::NativeCallback> python_native(PyObject* callable);

}  // namespace qv::py

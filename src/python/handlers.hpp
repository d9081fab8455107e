// The Python layer of host callbacks: a Python callable made into a handler
// callback (called as handler(op, args), answering a pair of "resume" or
// "abort" and a value) or a native callback (called as func(*args)). Each
// takes the interpreter lock as a nesting step for its Python part and gives
// it back before the engine layer places the answer into the runtime. Every
// Python failure is taken by the engine's EngineRefs: Error::handler with the
// exception's type name and text for an Exception, Error::stop for any other
// BaseException. The signal check asks the interpreter to run its pending
// signal handlers; whatever they raise stops the evaluation.
#pragma once
#include "python/py.hpp"

#include <memory>

#include "embed/adapters.hpp"
#include "python/engine_refs.hpp"

namespace qv::py {

std::shared_ptr<const embed::HandlerCallback> python_handler(std::shared_ptr<EngineRefs> refs, PyObject* callable);
std::shared_ptr<const embed::NativeCallback> python_native(std::shared_ptr<EngineRefs> refs, PyObject* callable);
std::shared_ptr<const embed::PollCallback> python_signal_check(std::shared_ptr<EngineRefs> refs);

}  // namespace qv::py

// quorvel.Engine: owns one engine facade, tied to its creating thread and
// guarded by a borrow flag for the length of each call.
#pragma once
#include "python/py.hpp"

namespace qv::py {

// The type object, made on first use; nullptr with the Python error set if
// making it fails.
PyTypeObject* engine_type();

}  // namespace qv::py

// quorvel.Engine: owns one engine facade, tied to its creating thread and
// guarded by a borrow flag for the length of each call.
#pragma once
#include "python/py.hpp"

namespace qv::py {

// The type object, made on first use; nullptr with the Python error set if
// making it fails.
PyTypeObject* engine_type();

// The module's private _heap_objects(engine), for the module's tests: the
// count of live objects in the engine's heap.
PyObject* heap_objects(PyObject* module, PyObject* engine);
// The module's private _prototypes(engine), for the module's tests: the
// count of the engine's prototypes in use.
PyObject* live_prototypes(PyObject* module, PyObject* engine);

}  // namespace qv::py

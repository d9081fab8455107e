// The Python C API, included first everywhere in the module (Python.h must
// come before any standard header). Only calls that PyPy's cpyext layer
// provides as well are used.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>  // IWYU pragma: export

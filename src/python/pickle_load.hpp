// load_pickle: the Python objects of a PickleStream, made by the pickle
// module's own loader (pickle._Unpickler, which runs as Python code, so
// signal handlers run while it works), with the stream's persistent ids
// turned into quorvel.Keyword, fractions.Fraction and re.compile.
#pragma once
#include "python/py.hpp"

#include "python/pickle_stream.hpp"

namespace qv::py {

// Takes the loader's classes (under PyPy, when the module is made); false
// with the error pending when they cannot be had.
bool pickle_load_init();

// A new reference; nullptr with the error pending. The stream's own bytes
// are freed once Python holds its copy, before the loader runs.
PyObject* load_pickle(PickleStream::Pickle p);

}  // namespace qv::py

// What a stopped parse leaves behind (the data read, the objects built),
// released later on the same thread: freeing millions of nodes takes long
// enough to hold up the answer to an interrupt. The module starts no thread
// of its own, so the next parse frees it before it reads.
#pragma once
#include "python/py.hpp"

#include <vector>

#include "python/py_ref.hpp"
#include "reader/value.hpp"

namespace qv::py {

// Takes the data over, to be freed by the next release_pending(). Only for
// data that nothing else shares (a datum fresh from the reader). Called with
// the interpreter lock held, as is release_pending.
void release_later(std::vector<qv::Value> data);
// Takes over a reference to objects that a stopped build made.
void release_later(PyRef built);

// Frees what release_later kept.
void release_pending();

}  // namespace qv::py

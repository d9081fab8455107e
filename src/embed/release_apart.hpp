// Releasing a large source datum on a thread of its own, so that the thread
// that read it goes on at once (freeing millions of nodes takes a while).
#pragma once
#include <vector>

#include "reader/value.hpp"

namespace qv::embed {

// Takes the data over and frees it on a new thread; on the calling thread
// when no thread can be started. Only for data that nothing else shares: a
// datum fresh from the reader, none of whose parts was copied out.
void release_apart(std::vector<qv::Value> data);

}  // namespace qv::embed

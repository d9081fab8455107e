// The interpreter's pending signals, run from native code that runs long.
#pragma once
#include "python/py.hpp"

namespace qv::py {

// Runs the handlers of pending signals: 0, or -1 with what one raised
// pending. Needs the interpreter lock; only the main thread runs handlers.
int check_signals();

}  // namespace qv::py

// The host handlers that every full engine installs: console (standard
// output and input of the process) and random (this thread's generator).
#pragma once
#include "embed/runtime_api.hpp"

namespace qv::embed {

// "print" and "println" write the readable form of their first argument, one
// enclosing pair of double quotes removed ("println" adds a newline; with no
// argument only the newline); "read-line" gives a line of standard input;
// every operation resumes, other names with nil.
HostHandler console_handler();

// "rand": a float in [0, 1); "rand-int" n: an integer in [0, n), a TypeError
// for a missing or non-integer n and a ValueError for n <= 0 (both catchable);
// other names resume with nil.
HostHandler random_handler();

}  // namespace qv::embed

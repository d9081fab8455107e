// The one door from the embedding to the core: everything the embedding uses
// of the runtime (Runtime, EvalError, the machine, host handlers and natives)
// comes in through this header.
#pragma once
#include "runtime/runtime.hpp"  // IWYU pragma: export
#include "vm/vm.hpp"       // IWYU pragma: export

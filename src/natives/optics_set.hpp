// The update engine of sett: one value written at every focus of an optic.
// over's first-match update writes its result back through the single step.
#pragma once
#include "natives/optics_core.hpp"

namespace qv::optics {

// The single-step set: t with every focus of one optic replaced by v.
Result<VMValue, VMError> set_step(Ctx& ctx, const Optic& o, VMValue v, VMValue t);

}  // namespace qv::optics

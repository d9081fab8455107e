// The single-step set of sett, which over's and sett's frames use to write
// a focus back through a step.
#pragma once
#include "natives/optics_core.hpp"

namespace qv::optics {

// The single-step set: t with every focus of one optic replaced by v. A
// path or a First step is not a single step: sett's frame writes those.
Result<VMValue, VMError> set_step(Ctx& ctx, const Optic& o, VMValue v, VMValue t);

}  // namespace qv::optics

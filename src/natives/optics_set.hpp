// The recursive update engines of sett and over. over's first-match update
// writes its result back through sett's single step.
#pragma once
#include "natives/optics_core.hpp"

namespace qv::optics {

// The single-step set: t with every focus of one optic replaced by v.
Result<VMValue, VMError> set_step(Ctx& ctx, const Optic& o, VMValue v, VMValue t);

// over's recursive engine (optics_over.cpp): t with f applied at every focus
// of one optic. The stepping natives of over and sett leave to these two the
// paths whose walks user code steers (Deep and First steps).
Result<VMValue, VMError> over(Ctx& ctx, const Optic& o, VMValue f, VMValue t);

}  // namespace qv::optics

// The random generator of the default random handler: one per thread,
// created on its first use and seeded from the operating system's entropy
// source, shared by every engine used on that thread.
#pragma once
#include <cstdint>

namespace qv::embed::random {

// The next 64 uniformly distributed bits of this thread's generator.
uint64_t next_u64();
// A uniform double in [0, 1): a multiple of 2^-53.
double next_unit();
// A uniform integer in [0, bound), without bias. Precondition: bound > 0.
uint64_t below(uint64_t bound);

}  // namespace qv::embed::random

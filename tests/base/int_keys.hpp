// Hash and equality functors for tries keyed by int64_t, shared by the
// node storage tests.
#pragma once
#include <cstdint>

#include "base/hash_mix.hpp"

namespace qv::test {

struct MixHash {
  uint64_t operator()(int64_t k) const { return mix64(static_cast<uint64_t>(k)); }
};
// Every key collides: one collision list.
struct ConstHash {
  uint64_t operator()(int64_t) const { return 7; }
};
struct IntEq {
  bool operator()(int64_t a, int64_t b) const { return a == b; }
};

}  // namespace qv::test

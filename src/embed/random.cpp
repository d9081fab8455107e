/*
 * Draws random numbers from a generator that each thread seeds on first use, so callers need no
 * lock.
 */
#include "embed/random.hpp"

#include <array>
#include <random>

namespace qv::embed::random {
namespace {

std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::array<uint32_t, 8> words;
    for (uint32_t& w : words) w = rd();
    std::seed_seq seq(words.begin(), words.end());
    return std::mt19937_64(seq);
  }();
  return gen;
}

}  // namespace

uint64_t next_u64() { return generator()(); }

// The shift keeps 53 bits, which a double holds exactly; the largest result is 1 - 2^-53, never 1.
double next_unit() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

uint64_t below(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(generator()); }

}  // namespace qv::embed::random

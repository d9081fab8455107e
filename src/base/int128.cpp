#include "base/int128.hpp"

#include <algorithm>

namespace qv {

std::string Int128::to_string() const {
  using namespace int128_detail;
  constexpr uint64_t kChunk = 10'000'000'000'000'000'000u;  // 10^19
  Int128 m = magnitude(*this);  // read as unsigned, so min() works too
  std::string digits;
  do {
    const auto [q, r] = udivmod(m, Int128(kChunk));
    uint64_t chunk = r.lo();
    for (int i = 0; i < 19 && (chunk != 0 || !q.is_zero()); ++i) {
      digits.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
    }
    m = q;
  } while (!m.is_zero());
  if (digits.empty()) digits = "0";
  if (is_negative()) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::optional<Int128> checked_mul(Int128 a, Int128 b) {
  using namespace int128_detail;
  const Int128 ma = magnitude(a), mb = magnitude(b);
  if (ma.hi() != 0 && mb.hi() != 0) return std::nullopt;
  // One factor has a zero high word: the product is lo*lo plus the other
  // high word times that low word, shifted up 64 bits.
  const uint64_t high = ma.hi() != 0 ? ma.hi() : mb.hi();
  const uint64_t low_of_small = ma.hi() != 0 ? mb.lo() : ma.lo();
  const Int128 cross = Int128::mul_u64(high, low_of_small);
  if (cross.hi() != 0) return std::nullopt;
  const Int128 base = Int128::mul_u64(ma.lo(), mb.lo());
  const uint64_t hi = base.hi() + cross.lo();
  if (hi < base.hi()) return std::nullopt;
  const Int128 product = Int128::from_words(hi, base.lo());  // unsigned magnitude
  const bool negative = a.is_negative() != b.is_negative() && !product.is_zero();
  if (!negative) {
    if (product.is_negative()) return std::nullopt;  // >= 2^127
    return product;
  }
  if (product.is_negative() && product != Int128::min()) return std::nullopt;  // > 2^127
  return -product;
}

}  // namespace qv

// Fallible operations return Result<T, E>: the value, or an error record.
#pragma once
#include <expected>
#include <utility>

namespace qv {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
constexpr std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace qv

// Early return of the error of a Result, for functions that return a Result
// with the same error type.
#pragma once
#include <utility>

#include "base/result.hpp"

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Evaluates a Result-valued expression and returns its error, if any.
#define QV_TRY(expr)                                           \
  do {                                                         \
    if (auto qv_try_r = (expr); !qv_try_r)                     \
      return ::qv::fail(std::move(qv_try_r.error()));          \
  } while (0)

// Declares `decl` holding the value of a Result-valued expression, or
// returns its error.
#define QV_TRY_ASSIGN(decl, expr) QV_TRY_ASSIGN_IMPL(QV_CONCAT(qv_try_v_, __LINE__), decl, expr)
#define QV_TRY_ASSIGN_IMPL(tmp, decl, expr)                    \
  auto tmp = (expr);                                           \
  if (!tmp) return ::qv::fail(std::move(tmp.error()));         \
  decl = std::move(*tmp)

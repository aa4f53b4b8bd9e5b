// Result<T> holds either a value or an Error, shaped like std::expected<T, Error> so that a
// later switch is a rename. Result<void> (also spelled Status) is success or an Error.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace parvelin {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}        // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}    // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!has_value()); return std::get<1>(v_); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { assert(e_.has_value()); return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

// Ok is the successful Status.
inline Status Ok() { return {}; }

}  // namespace parvelin

// PV_ASSIGN_OR_RETURN(lhs, expr) evaluates a Result: on error it returns the error from the
// enclosing function, otherwise it moves the value into lhs (a declaration such as "auto x" or
// an existing variable).
#define PV_ASSIGN_OR_RETURN(lhs, expr) \
  PV_ASSIGN_OR_RETURN_IMPL_(PV_CONCAT_(pv_assign_r_, __LINE__), lhs, expr)
#define PV_CONCAT_INNER_(a, b) a##b
#define PV_CONCAT_(a, b) PV_CONCAT_INNER_(a, b)
#define PV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp) return tmp.error();                   \
  lhs = std::move(tmp).value()

// PV_TRY(expr) returns the error of a failed Status or Result from the enclosing function.
#define PV_TRY(expr)                                   \
  do {                                                 \
    if (auto pv_try_r_ = (expr); !pv_try_r_) {         \
      return pv_try_r_.error();                        \
    }                                                  \
  } while (0)

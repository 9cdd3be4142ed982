// Result<T>: a value or the error text that travels unchanged to the interface.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kivo {

// The error side of a Result: one human-readable text.
struct Error {
  std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}       // NOLINT(google-explicit-constructor)
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e.text)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kivo

// Unwraps a Result into `var`, or returns its error from the enclosing function.
#define KIVO_CONCAT_INNER(a, b) a##b
#define KIVO_CONCAT(a, b) KIVO_CONCAT_INNER(a, b)
#define KIVO_TRY_IMPL(tmp, var, expr)     \
  auto tmp = (expr);                      \
  if (!tmp.ok()) return std::move(tmp).take_error(); \
  var = std::move(tmp).value()
#define KIVO_TRY(var, expr) KIVO_TRY_IMPL(KIVO_CONCAT(kivo_try_, __LINE__), var, expr)

// Returns the error of a Status-returning expression from the enclosing function.
#define KIVO_CHECK(expr)                                     \
  do {                                                       \
    auto kivo_check_result = (expr);                         \
    if (!kivo_check_result.ok()) return std::move(kivo_check_result).take_error(); \
  } while (0)

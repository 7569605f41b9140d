#pragma once
// Errors are values: an operation returns either its value or an Error that
// carries one message text. Nothing throws across a module boundary.

#include <string>
#include <utility>
#include <variant>

namespace orvane {

struct Error {
  std::string message;
};

struct Unit {};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that only succeeds or fails.
using Status = Result<Unit>;
inline Status Ok() { return Unit{}; }
inline Error Fail(std::string message) { return Error{std::move(message)}; }

}  // namespace orvane

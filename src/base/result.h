// A value or a message: the result of an operation that can fail with a reason.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace loomwise {

// What kind of failure an error is, for the callers that act on it; the message stays
// what users are shown.
//   Other       any other failure (the system's text, a program's own words);
//   TimeLimit   a step stopped because its time was up;
//   OutputBound a step stopped because it printed more than it may;
//   NotFound    the program to run is not there;
//   Refused     the program refused the step up front (a project's repository that
//               leads out of it, settings that cannot be listed, a linked folder).
enum class ErrorKind { Other, TimeLimit, OutputBound, NotFound, Refused };

// The error side of a Result: the human-readable reason, and its kind.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
};

inline Error make_error(std::string message, ErrorKind kind = ErrorKind::Other) {
  return Error{std::move(message), kind};
}

// Holds either a T or an Error. Never throws on construction; value() on an error
// result and error() on a value result are programming errors (asserted by std::get).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(data_).message; }
  ErrorKind error_kind() const { return std::get<1>(data_).kind; }
  // True for a step stopped by one of its limits (time or output).
  bool stopped_by_limit() const {
    return !ok() && (error_kind() == ErrorKind::TimeLimit || error_kind() == ErrorKind::OutputBound);
  }

 private:
  std::variant<T, Error> data_;
};

// Result of an operation that yields nothing on success.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace loomwise

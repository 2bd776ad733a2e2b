// Errors as values.
//
// Every fallible operation returns Result<T> (or Status when there is no value). An Error
// carries one text: either a well-known upper-case code that callers compare on
// ("INVALID_HUID", "INTERNAL_SERVER_ERROR", ...) or a lower-case sentence naming the failed
// step. Wrap() adds context in front of a cause the way the rest of the system prints it:
// "<context>: <cause>".
//
// Error is a plain value type; share it freely between threads as a copy.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvid {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // True when this error is the well-known code `code`.
  bool Is(std::string_view code) const { return message_ == code; }

  // Returns "<context>: <this message>".
  Error Wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Builds the unexpected value for a return statement: `return Fail("INVALID_HUID");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

// Well-known codes shared across subsystems.
inline constexpr std::string_view kInternalServerError = "INTERNAL_SERVER_ERROR";

}  // namespace korvid

template <>
struct fmt::formatter<korvid::Error> : fmt::formatter<std::string_view> {
  auto format(const korvid::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

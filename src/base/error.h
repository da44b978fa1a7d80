// Error values and the system's one fatal error.
//
// Operations report failure as values: `Result<T>` is `std::expected<T, Error>`.
// An `Error` carries a kind, for callers that must tell failures apart, and the
// text that is shown to people. `Stop` is the fatal error: its text is a fixed
// message, ": " and the cause. It is thrown by `stop()` and caught only by the
// guards that the engine asks for and at the entry of every thread.
// Thread-safe: plain values.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kiv {

enum class ErrorKind {
  io,            // a file, socket or process operation failed
  invalid_data,  // bytes or text that do not have the expected form
  invalid_argument,
  not_found,
  timed_out,
  database,  // the SQLite library reported an error
  refused,   // the peer is not allowed to talk to us
};

struct Error {
  ErrorKind kind = ErrorKind::io;
  std::string message;

  static Error io(std::string m) { return {ErrorKind::io, std::move(m)}; }
  static Error invalid_data(std::string m) { return {ErrorKind::invalid_data, std::move(m)}; }
  static Error invalid_argument(std::string m) {
    return {ErrorKind::invalid_argument, std::move(m)};
  }
  static Error not_found(std::string m) { return {ErrorKind::not_found, std::move(m)}; }
  static Error timed_out(std::string m) { return {ErrorKind::timed_out, std::move(m)}; }
  static Error database(std::string m) { return {ErrorKind::database, std::move(m)}; }
  static Error refused(std::string m) { return {ErrorKind::refused, std::move(m)}; }
};

template <typename T = void>
using Result = std::expected<T, Error>;  // functions returning one are [[nodiscard]]

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Passes the error of `expr` (a Result) up to the caller; otherwise yields nothing.
#define KIV_TRY(expr)                                             \
  do {                                                            \
    if (auto kiv_try_result_ = (expr); !kiv_try_result_)          \
      return std::unexpected(std::move(kiv_try_result_).error()); \
  } while (0)

// Declares or assigns `target` (e.g. `auto db` or an existing variable) the
// value of `expr` (a Result), or passes its error up to the caller. One use
// per line: the hidden temporary is named after the line.
// `target` is a declaration and `tmp` a name, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KIV_TRY_ASSIGN(target, ...) \
  KIV_TRY_ASSIGN_AT_(target, KIV_TRY_CONCAT_(kiv_try_assign_, __LINE__), (__VA_ARGS__))
#define KIV_TRY_CONCAT_INNER_(a, b) a##b
#define KIV_TRY_CONCAT_(a, b) KIV_TRY_CONCAT_INNER_(a, b)
#define KIV_TRY_ASSIGN_AT_(target, tmp, expr)               \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  target = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)

// The fatal error of the system. what() is "<message>: <cause>".
class Stop : public std::runtime_error {
 public:
  Stop(std::string_view message, std::string_view cause);
  const std::string& fixed_message() const { return message_; }

 private:
  std::string message_;
};

// Raises Stop with the fixed message and the cause's description.
[[noreturn]] void stop(std::string_view message, std::string_view cause);

}  // namespace kiv

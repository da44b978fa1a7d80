/*
 * Builds the fatal error's text from message and cause, and keeps the message separately so that
 * handlers can read it without the cause.
 */
#include "base/error.h"

namespace kiv {

namespace {
std::string join(std::string_view message, std::string_view cause) {
  std::string text(message);
  text += ": ";
  text += cause;
  return text;
}
}  // namespace

Stop::Stop(std::string_view message, std::string_view cause)
    : std::runtime_error(join(message, cause)), message_(message) {}

void stop(std::string_view message, std::string_view cause) { throw Stop(message, cause); }

}  // namespace kiv

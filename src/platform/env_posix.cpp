/*
 * Reads and changes the process environment through the C library, with one shared check on names
 * and values before getenv, setenv or unsetenv sees them, while the full listing walks the environ
 * array itself.
 */
#include "platform/env.h"

#include <cstdlib>

#include "platform/posix_support.h"

extern char** environ;

namespace kiv::platform {

namespace {
// A C string cannot carry a NUL, and a name cannot carry '='.
bool storable(std::string_view name, std::string_view value) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}
}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  if (!storable(name, "")) return std::nullopt;
  // A string_view need not end in NUL, so the name is copied into a string first.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !posix::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::vector<EnvPair> environment() {
  std::vector<EnvPair> pairs;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    // One UTF-8 check covers name and value together. The split is at the first '=', so "A=b=c"
    // gives the name "A" and the value "b=c".
    if (equals == std::string_view::npos || !posix::is_utf8(text)) continue;
    pairs.push_back({std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))});
  }
  return pairs;
}

bool set_env(std::string_view name, std::string_view value) {
  if (!storable(name, value)) return false;
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool unset_env(std::string_view name) {
  if (!storable(name, "")) return false;
  return ::unsetenv(std::string(name).c_str()) == 0;
}

}  // namespace kiv::platform

// Environment variables of the running process.
//
// Texts are UTF-8. On Windows the wide APIs are used and converted; on POSIX
// the bytes are taken as they are and must be valid UTF-8 to count as text.
// Thread-safety: reads may run on any thread; writes (set_env, unset_env) are
// made only while no other thread of the process reads the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform {

// The value of `name`, or nullopt when the variable is unset or its value is
// not valid Unicode text. An empty value is returned as the empty text.
std::optional<std::string> get_env(std::string_view name);

struct EnvPair {
  std::string name;
  std::string value;
  bool operator==(const EnvPair&) const = default;
};

// The whole environment as name and value pairs, in the process's own order.
// Entries whose name or value is not valid Unicode text are left out.
std::vector<EnvPair> environment();

// Sets or replaces one variable. Returns false when the system refuses.
bool set_env(std::string_view name, std::string_view value);

// Removes one variable. Returns false when the system refuses.
bool unset_env(std::string_view name);

}  // namespace kiv::platform

/*
 * Turns each optional flag, or else its environment text, into a capped count; the flood limit is
 * resolved first, so its error is the one returned when both variables are malformed.
 */
#include "dorv/limit_settings.h"

#include <algorithm>
#include <string>

#include "platform/env.h"

namespace kiv::dorv {

namespace {

constexpr uint64_t kMost = 1'000'000'000;

Result<int64_t> one_limit(std::optional<uint64_t> flag, const char* variable, int64_t fallback) {
  // A given flag skips the variable altogether, even a malformed one.
  if (flag) return static_cast<int64_t>(std::min(*flag, kMost));
  auto text = platform::get_env(variable);
  if (!text || text->empty()) return fallback;
  uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9')
      return fail(Error::invalid_argument(std::string(variable) +
                                          " must be a count of messages (0: no limit), not \"" +
                                          *text + "\""));
    // Capped at every digit, so the product stays near ten billion and a number of any length
    // cannot overflow: 99999999999 ends as 1000000000.
    value = std::min(value * 10 + static_cast<uint64_t>(c - '0'), kMost + 1);
  }
  return static_cast<int64_t>(std::min(value, kMost));
}

}  // namespace

Result<GateLimits> limit_settings(std::optional<uint64_t> flood_flag,
                                  std::optional<uint64_t> loop_flag) {
  KIV_TRY_ASSIGN(auto flood, one_limit(flood_flag, "KIV_FLOOD_LIMIT", kDefaultFloodLimit));
  KIV_TRY_ASSIGN(auto loop, one_limit(loop_flag, "KIV_LOOP_LIMIT", kDefaultLoopLimit));
  return GateLimits{flood, loop, kFloodWindowSecs};
}

}  // namespace kiv::dorv

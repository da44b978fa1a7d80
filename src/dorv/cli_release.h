// "dorv release <id> [--from <sender>]": ends what the delivery limits hold
// for an agent, and lifts the loop limit for an hour.
#pragma once

#include <optional>
#include <string>

namespace kiv::dorv {

// The ids are checked already. 0 once the request is stored, 1 when the
// agent has no perch or the request cannot be written.
int run_release(const std::string& agent_id, const std::optional<std::string>& from, int64_t now);

}  // namespace kiv::dorv

// A looking command of the dorv command line. Tables go to standard output;
// notes such as "no agent has a perch yet" and errors go to standard error.
// With `json` the same fields go to standard output as one JSON array.
//
// Each returns the process's exit code: 0, or 1 when something could not be
// read or (for a cancel) nothing matched. The ids are checked by the caller.
#pragma once

#include <string>

namespace kiv::dorv {

// "dorv alarms": the agent's pending alarms.
int run_alarms(const std::string& agent_id, bool json);
// "dorv alarm --cancel": removes the alarms that `match` names.
int run_cancel_alarms(const std::string& agent_id, const std::string& match);

}  // namespace kiv::dorv

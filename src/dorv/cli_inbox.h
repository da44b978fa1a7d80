// A looking command of the dorv command line. Tables go to standard output;
// notes such as "no agent has a perch yet" and errors go to standard error.
// With `json` the same fields go to standard output as one JSON array.
//
// Each returns the process's exit code: 0, or 1 when something could not be
// read. The ids are checked by the caller.
#pragma once

#include <string>

namespace kiv::dorv {

// "dorv inbox": the undelivered rows of the agent's spool, unmarked.
int run_inbox(const std::string& agent_id, bool json);

}  // namespace kiv::dorv

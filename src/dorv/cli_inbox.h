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

// "dorv inbox --take": the pending rows of the agent's spool, marked
// delivered as the listener's own take marks them (in one transaction, so
// that a take racing the listener's hands each row out once) and written to
// standard output as the EVENT lines the listener would have written, or
// with `json` as one array of records. Rows whose output cannot be written
// go back to the spool. 0, or 1 when nothing could be taken or written.
int run_inbox_take(const std::string& agent_id, bool json);

}  // namespace kiv::dorv

// "dorv history <id>": what an agent received (and, with --with, what it
// sent to that agent), merged in time order, read without changing anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv::dorv {

struct HistoryArgs {
  std::string agent_id;
  std::optional<std::string> with;
  std::optional<int64_t> since_secs;  // how far back, from now
  std::optional<std::string> grep;
  int64_t limit = 50;  // the newest this many, shown oldest first; 0: all
  bool json = false;
};

// The ids are checked already. 0 with the entries listed (none is not an
// error), 1 when the agent has no perch or a record cannot be read.
int run_history(const HistoryArgs& args, int64_t now);

}  // namespace kiv::dorv

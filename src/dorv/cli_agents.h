// A looking command of the dorv command line. Tables go to standard output;
// notes such as "no agent has a perch yet" and errors go to standard error.
// With `json` the same fields go to standard output as one JSON array.
//
// Each returns the process's exit code: 0, or 1 when something could not be
// read. The ids are checked by the caller.
#pragma once

#include <cstdint>
#include <string>

#include "common/home_paths.h"
#include "dorv/cli_output.h"

namespace kiv::dorv {

// "dorv agents": every perch and registry row; with `sites` the agents of
// every other site that its bridge publishes too.
int run_agents(bool json, bool sites = false);

// The array "dorv agents --json" prints for the agents below `home`.
OrderedJson local_agents_json(const Home& home, int64_t now);

}  // namespace kiv::dorv

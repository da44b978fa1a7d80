// The dorv command line: poll (run a listener), send, alarm, stop, agents.
// Usage errors go to standard error with exit code 64.
#pragma once

namespace kiv::dorv {

// Parses the arguments and runs the sub-command; returns the exit code.
int run_cli(int argc, char** argv);

}  // namespace kiv::dorv

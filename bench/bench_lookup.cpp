// One registry look-up in a fresh process, as a sender makes it: the engine's
// lookup_address for one agent, then the process ends.
//
//   bench_lookup DORVERY AGENT
//
// Exit codes: 0 the agent has an address, 1 it has none, 2 usage.
#include <filesystem>

#include "common/registry.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  return kiv::lookup_address(argv[2], kiv::Home{std::filesystem::path(argv[1]).parent_path()}) ? 0
                                                                                               : 1;
}

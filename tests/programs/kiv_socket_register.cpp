// Registers an agent id with a given address under this process's pid, then
// ends, leaving the row of a process that no longer runs.
//
// Usage: kiv_socket_register AGENT_ID ADDRESS   (home from KIV_HOME)
// Exit status 0 when the row was written, 1 on a registry error, 2 on usage.
#include <cstdio>

#include "common/dorvery.h"
#include "common/registry.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kiv_socket_register AGENT_ID ADDRESS\n");
    return 2;
  }
  auto registered = kiv::register_agent(argv[1], argv[2], kiv::resolve_home_and_dorvery());
  if (!registered) {
    std::fprintf(stderr, "%s\n", registered.error().message.c_str());
    return 1;
  }
  return 0;
}

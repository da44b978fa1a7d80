// The dorv executable: the command line of the listener engine.
#include "dorv/cli.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  return kiv::dorv::run_cli(argc, argv);
}

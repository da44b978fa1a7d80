// A stand-in for a Claude Code process that outlives what it runs. A test
// copies it under a "claude" name, so that the processes below it count it
// as their session, and starts it with its standard input piped:
//
//   kiv_session_stand_in EXE ARGS...
//
// runs EXE ARGS... as a child with the same standard streams and waits for
// it, writes "ended CODE" (the child's exit code, or "ended failed" when it
// could not start) to standard output, then stays until its standard input
// ends, and exits with 0.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/path_text.h"
#include "platform/spawn.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kiv_session_stand_in EXE ARGS...\n");
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  auto code = kiv::platform::spawn_and_wait(kiv::platform::path_from_utf8(argv[1]), args, {});
  std::string line = "ended " + (code ? std::to_string(*code) : std::string("failed")) + "\n";
  (void)kiv::platform::write_stdout(line);  // bytes as they are: no "\r" added on Windows
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;
}

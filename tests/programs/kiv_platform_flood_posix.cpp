// A child program for the console test: makes its standard output
// non-blocking, as a terminal shared with another program may be, and writes
// 4 MiB through write_stdout. Ends with 0, or 9 when a write failed.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/console.h"
#include "platform/process.h"

int main() {
  kiv::platform::ignore_broken_pipe();
  ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
  std::string line(1023, 'x');
  line += '\n';
  std::string block;
  for (int i = 0; i < 256; ++i) block += line;
  for (int i = 0; i < 16; ++i)
    if (!kiv::platform::write_stdout(block)) return 9;
  return 0;
}

// Test child: writes EVENT output the way the listener does, so a test can
// check the exact bytes on standard output.
//
//   kiv_render_print event OWN SENDER BODY   print_event(OWN, {SENDER, BODY})
//   kiv_render_print line TEXT               print_stdout_line(TEXT)
//
// With "--after-stdin-line" first, it waits for one line on standard input
// before writing, so the test can close the output pipe in between. A stop is
// reported on standard error with exit code 3.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dorv/event_print.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--after-stdin-line") {
    std::string line;
    std::getline(std::cin, line);
    args.erase(args.begin());
  }
  try {
    if (args.size() == 4 && args[0] == "event") {
      kiv::dorv::print_event(args[1], {std::string(args[2]), std::string(args[3])});
    } else if (args.size() == 2 && args[0] == "line") {
      kiv::dorv::print_stdout_line(args[1]);
    } else {
      std::cerr
          << "usage: kiv_render_print [--after-stdin-line] event OWN SENDER BODY | line TEXT\n";
      return 2;
    }
  } catch (const kiv::Stop& stop) {
    std::cerr << stop.what() << "\n";
    return 3;
  }
  return 0;
}

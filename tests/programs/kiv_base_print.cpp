// Calls one console printer with its arguments, so that tests can compare the
// exact bytes it writes to standard error.
//
//   kiv_base_print notice check|cross|warning MESSAGE | warning MESSAGE |
//                  plain LINE | trace LINE | closed-warning MESSAGE
//
// The icon is named rather than passed, because Windows hands a program its
// arguments in the ANSI code page. Arguments are expected in ASCII.
// "closed-warning" closes standard error first and prints the stop's text on
// standard output. Exit codes: 0 written, 2 usage, 3 stopped.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/trace.h"
#include "platform/console.h"

namespace {

std::string_view icon_named(std::string_view name) {
  if (name == "check") return kiv::kIconCheck;
  if (name == "cross") return kiv::kIconCross;
  if (name == "warning") return kiv::kIconWarning;
  return name;
}

int run(std::string_view mode, int argc, char** argv) {
  if (mode == "notice" && argc == 4) {
    kiv::print_notice(icon_named(argv[2]), argv[3]);
  } else if (mode == "warning" && argc == 3) {
    kiv::print_warning(argv[2]);
  } else if (mode == "plain" && argc == 3) {
    kiv::print_plain(argv[2]);
  } else if (mode == "trace" && argc == 3) {
    kiv::print_trace(argv[2]);
  } else if (mode == "closed-warning" && argc == 3) {
    std::fclose(stderr);
    kiv::print_warning(argv[2]);
  } else {
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  try {
    return run(argv[1], argc, argv);
  } catch (const kiv::Stop& stopped) {
    (void)kiv::platform::write_stdout(std::string(stopped.what()) + "\n");
    return 3;
  }
}

// Running the real dorv command line in a temporary home and reading back
// what it wrote: its exit code, standard output and standard error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace kiv::testing {

struct CommandRun {
  int code = -1;
  std::string out;
  std::string err;
};

class CliTest : public ReliabilityTest {
 protected:
  // Runs `dorv ARGS...` to its end (at most 30 s) and collects both streams;
  // the dorv beside the tests unless `exe` names another.
  CommandRun dorv(const std::vector<std::string>& args, const std::filesystem::path& exe = {});
  // The lines of `text`, without their line feeds.
  static std::vector<std::string> lines_of(const std::string& text);
};

}  // namespace kiv::testing

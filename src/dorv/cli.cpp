#include "dorv/cli.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace kiv::dorv {

int run_cli(int argc, char** argv) {
  CLI::App app{"dorv: the kiv agent listener"};
  bool version = false;
  app.add_flag("--version", version, "Print the version");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 64;
  }
  if (version) {
    std::cout << "kiv v" KIV_VERSION "\n";
    return 0;
  }
  std::cout << app.help();
  return 0;
}

}  // namespace kiv::dorv

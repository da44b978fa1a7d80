// Help that teaches: dorv --help lists every command with one line, and each
// command's --help ends with an example of its use.
#include <gtest/gtest.h>

#include "cli_support.h"

namespace kiv::testing {
namespace {

class CliHelp : public CliTest {};

TEST_F(CliHelp, EveryCommandIsListedAndShowsAnExample) {
  auto top = dorv({"--help"});
  ASSERT_EQ(top.code, 0);
  for (const std::string command : {"poll", "send", "alarm", "alarms", "inbox", "agents", "stop"}) {
    bool listed = false;
    for (const auto& line : lines_of(top.out))
      listed = listed || line.rfind("  " + command + " ", 0) == 0;
    EXPECT_TRUE(listed) << command << " missing from:\n" << top.out;
    auto help = dorv({command, "--help"});
    EXPECT_EQ(help.code, 0) << command;
    EXPECT_NE(help.out.find("Example"), std::string::npos) << command << ":\n" << help.out;
    EXPECT_NE(help.out.find("dorv " + command), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace kiv::testing

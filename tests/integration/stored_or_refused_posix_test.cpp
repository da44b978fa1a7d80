// POSIX ways to make the command line meet what it must refuse or cannot
// store: arguments are raw bytes there, and a file size limit makes every
// write fail the way a full disk does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/dorvery.h"
#include "dorv/pulse_file.h"
#include "listener_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoredOrRefusedPosix : public ListenerProcessTest {
 protected:
  std::pair<int, std::string> run(const fs::path& exe, const std::vector<std::string>& args) {
    platform::ChildOptions options;
    options.exe = exe;
    options.args = args;
    auto child = platform::ChildProcess::start(options);
    if (!child) throw std::runtime_error("cannot start " + exe.string());
    auto code = child->wait(10s);
    return {code.value_or(-1000), child->stderr_so_far()};
  }
};

TEST_F(StoredOrRefusedPosix, ArgumentsThatAreNotUtf8AreUsageErrors) {
  const std::string bad = "wake \xC0\xAF up";
  const std::vector<std::vector<std::string>> commands = {
      {"alarm", "alice", "--in", "5", bad},
      {"send", "alice", bad},
  };
  for (const auto& args : commands) {
    auto [code, err] = run(sibling_executable("dorv"), args);
    EXPECT_EQ(code, 64) << args[0] << ": " << err;
    EXPECT_NE(err.find("is not valid UTF-8"), std::string::npos) << err;
  }
  EXPECT_FALSE(fs::exists(pulse_file("alice")));
}

// With the file size limit at 0 (and its signal ignored) every write that
// would grow a file fails with EFBIG, as on a full disk.
TEST_F(StoredOrRefusedPosix, AnAlarmThatCannotBeWrittenOnAFullDiskIsAFailure) {
  dorv::append_alarm(kiv_home(), "alice", 100, "before");
  const std::string before = read_file(pulse_file("alice"));
  auto [code, err] =
      run("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"",
                      sibling_executable("dorv").string(), "alarm", "alice", "--in", "60", "m"});
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("the alarm for alice was not set"), std::string::npos) << err;
  EXPECT_EQ(read_file(pulse_file("alice")), before);
  EXPECT_FALSE(fs::exists(make_pulse_dir(kiv_home()) / "alice.json.tmp"));
}

}  // namespace
}  // namespace kiv::testing

// Layout cases that need POSIX file names: symbolic links and names that are
// not valid UTF-8.
#include "common/dorvery.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "common/project_history.h"
#include "test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::TempHomeTest;
using kiv::testing::write_file;

class DorveryPosixTest : public TempHomeTest {};

// Gives the whole text of the Stop, fixed message and cause together. "no stop" begins with none
// of the expected messages, so an action that returns normally fails its check.
std::string stop_text(void (*action)()) {
  try {
    action();
  } catch (const Stop& stopped) {
    return stopped.what();
  }
  return "no stop";
}

// A link into a regular file can be neither read nor created as a directory.
TEST_F(DorveryPosixTest, SubDirectoryThatCannotBeCreatedStops) {
  fs::create_directories(home());
  write_file(home() / "blocker", "x");
  // A relative target is resolved from the link's own folder, so both links point below the
  // regular file `blocker`.
  fs::create_symlink("blocker/below", home() / "dorvery");
  fs::create_symlink("blocker/below", home() / "pulses");
  EXPECT_TRUE(stop_text([] {
                resolve_home_and_dorvery();
              }).starts_with("Failed to create dorvery directory: "));
  EXPECT_TRUE(stop_text([] {
                // perch_dir is not reached here: evaluating its argument stops first.
                perch_dir(resolve_home_and_dorvery(), "a");
              }).starts_with("Failed to create dorvery directory: "));
  EXPECT_TRUE(stop_text([] {
                make_pulse_dir(resolve_home());
              }).starts_with("Failed to create pulse directory: "));
}

TEST(DorveryPosix, NormalizePathRepairsInvalidBytes) {
  // The lone byte FF becomes U+FFFD, the bytes EF BF BD. The backslash is an ordinary name
  // character on POSIX and still turns into a slash.
  EXPECT_EQ(normalize_path(fs::path("/srv/a\xFF\\b")), "/srv/a\xEF\xBF\xBD/b");
}

TEST(DorveryPosix, RootWithAnInvalidNameCountsAsNoRoot) {
  kiv::testing::TempDir root;
  const fs::path repo = root.path() / "bad\xFF";
  fs::create_directories(repo / "sub");
  write_file(repo / ".git", "gitdir: nowhere\n");
  // The current directory belongs to the whole process, so it is put back before the result is
  // checked.
  const fs::path old = fs::current_path();
  fs::current_path(repo / "sub");
  const auto names = project_names();
  fs::current_path(old);
  EXPECT_EQ(names, std::vector<std::string>{"sub"});
}

}  // namespace
}  // namespace kiv

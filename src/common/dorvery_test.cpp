/*
 * Checks how environment variables turn into a home folder, which folders get created on the way
 * and which fixed message a failure stops with. The fixture tests work below the fixture's own
 * home, while the others make a temporary folder and point the variables at it. The folders are
 * real, so the tests look at the file system as well as at the returned paths. The last tests
 * cover the text form of paths and session ids.
 */
#include "common/dorvery.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/error.h"
#include "common/file_util.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/system_kind.h"
#include "test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ScopedCurrentDir;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;
using kiv::testing::TempHomeTest;
using kiv::testing::write_file;

bool present(const fs::path& path) { return entry_exists(path); }

// The fixed message of the Stop that `action` raises, after checking that a
// cause follows it.
class DorveryTest : public TempHomeTest {};

// Returns only the fixed part, so that tests can compare it exactly without depending on the
// system's wording of the cause. An action that returns normally records a failure and gives an
// empty string.
template <typename Action>
std::string stop_message(Action action) {
  try {
    action();
  } catch (const Stop& stopped) {
    const std::string what = stopped.what();
    EXPECT_TRUE(what.starts_with(stopped.fixed_message() + ": ")) << what;
    // The 2 is the length of ": ", so a Stop with an empty cause fails here.
    EXPECT_GT(what.size(), stopped.fixed_message().size() + 2) << what;
    return stopped.fixed_message();
  }
  ADD_FAILURE() << "no stop";
  return {};
}

TEST_F(DorveryTest, LayoutIsBuiltBelowKivHome) {
  EXPECT_EQ(resolve_home().dir, home());
  // The folder is created by the argument, resolve_home_and_dorvery; the layout functions are here
  // to form paths from the Home value.
  EXPECT_EQ(dorvery_dir(resolve_home_and_dorvery()), home() / "dorvery");
  EXPECT_TRUE(fs::is_directory(home() / "dorvery"));
  EXPECT_EQ(make_pulse_dir(resolve_home()), home() / "pulses");
  EXPECT_TRUE(fs::is_directory(home() / "pulses"));
  EXPECT_EQ(ready_path(perch_dir(resolve_home_and_dorvery(), "ag")),
            home() / "dorvery" / "ag" / "ready");
  EXPECT_EQ(info_path(perch_dir(resolve_home_and_dorvery(), "ag")),
            home() / "dorvery" / "ag" / "info.json");
}

TEST_F(DorveryTest, PerchIsNeverCreated) {
  EXPECT_EQ(perch_dir(resolve_home_and_dorvery(), "never-ran"), home() / "dorvery" / "never-ran");
  ready_path(perch_dir(resolve_home_and_dorvery(), "never-ran"));
  info_path(perch_dir(resolve_home_and_dorvery(), "never-ran"));
  // The enclosing folder must exist and the perch must not, which tells a perch left uncreated
  // from a home that was never set up.
  EXPECT_TRUE(fs::is_directory(home() / "dorvery"));
  EXPECT_FALSE(present(home() / "dorvery" / "never-ran"));
}

TEST_F(DorveryTest, DirectoriesComeBackAfterDeletion) {
  resolve_home_and_dorvery();
  make_pulse_dir(resolve_home());
  // Deleting the whole home shows that no call relies on an earlier one: existence is looked up
  // again each time, and missing parents are made along with the folder.
  fs::remove_all(home());
  EXPECT_EQ(make_pulse_dir(resolve_home()), home() / "pulses");
  EXPECT_TRUE(fs::is_directory(home() / "pulses"));
  resolve_home_and_dorvery();
  EXPECT_TRUE(fs::is_directory(home() / "dorvery"));
}

TEST_F(DorveryTest, TakesAnExistingFileAsTheDirectory) {
  fs::create_directories(home());
  // The check before creation asks only whether some entry is there, so a regular file counts as
  // present: nothing is created, replaced or reported.
  write_file(home() / "pulses", "not a directory");
  EXPECT_EQ(make_pulse_dir(resolve_home()), home() / "pulses");
  EXPECT_TRUE(fs::is_regular_file(home() / "pulses"));
}

TEST(Dorvery, RelativeNestedKivHomeIsCreatedAndReturnedAsItStands) {
  TempDir root;
  // The file system resolves a relative KIV_HOME against the current directory, so the test moves
  // into `root` first. The returned path stays relative and names the same folder only while the
  // current directory stays the same.
  ScopedCurrentDir cwd(root.path());
  ScopedEnv env;
  env.set("KIV_HOME", "rel/deeper/home");
  const fs::path expected = platform::path_from_utf8("rel/deeper/home");
  EXPECT_EQ(resolve_home().dir, expected);
  EXPECT_TRUE(fs::is_directory(root.path() / "rel" / "deeper" / "home"));
  EXPECT_EQ(dorvery_dir(resolve_home_and_dorvery()), expected / "dorvery");
  EXPECT_TRUE(fs::is_directory(root.path() / "rel" / "deeper" / "home" / "dorvery"));
}

TEST(Dorvery, EmptyKivHomeFallsBackToTheDefaultHome) {
  TempDir root;
  ScopedEnv env;
  // A variable set to nothing is treated like an unset one here, so the search goes on to
  // LOCALAPPDATA.
  env.set("KIV_HOME", "");
  env.set("LOCALAPPDATA", platform::path_to_utf8_lossy(root.path() / "local"));
  EXPECT_EQ(resolve_home().dir, root.path() / "local" / "kiv");
  EXPECT_TRUE(fs::is_directory(root.path() / "local" / "kiv"));
}

TEST(Dorvery, HomeBelowARegularFileStopsWithItsMessage) {
  TempDir root;
  write_file(root.path() / "blocker", "x");
  // No folder can be made below a regular file, so creation fails without the test having to rely
  // on permissions.
  const std::string below_file = platform::path_to_utf8_lossy(root.path() / "blocker" / "home");
  ScopedEnv env;
  env.set("KIV_HOME", below_file);
  EXPECT_EQ(stop_message([] { resolve_home(); }), "Failed to create KIV_HOME directory");
  // The home is resolved before the dorvery folder, so the message about the home is the one that
  // appears.
  EXPECT_EQ(stop_message([] { resolve_home_and_dorvery(); }),
            "Failed to create KIV_HOME directory");

  env.unset("KIV_HOME");
  // The same blocked path now gets "kiv" appended and fails in the same way, but under the message
  // for the default home.
  env.set("LOCALAPPDATA", below_file);
  EXPECT_EQ(stop_message([] { resolve_home(); }), "Failed to create kiv home directory");
}

// Which variables are set for one row of the default-home table; nullopt
// leaves a variable unset.
struct DefaultHomeCase {
  std::optional<std::string> local_app_data, user_profile, xdg_data_home, home;
  std::optional<std::string> expected;  // as a '/'-separated relative text; nullopt: stop
  bool posix_only;
};

// The rows go down the order of precedence. An empty LOCALAPPDATA is passed over, as in row 1,
// whereas the empty USERPROFILE of row 3 is accepted and gives a relative path although later
// variables are set.
TEST(DefaultHome, FollowsTheOrderOfTheVariables) {
  TempDir root;
  const std::string base = platform::path_to_utf8_lossy(root.path());
  const fs::path& base_path = root.path();
  const DefaultHomeCase cases[] = {
      {base + "/la", base + "/up", base + "/xdg", base + "/h", "la/kiv", false},
      {"", base + "/up", base + "/xdg", base + "/h", "up/AppData/Local/kiv", false},
      {std::nullopt, base + "/up", std::nullopt, std::nullopt, "up/AppData/Local/kiv", false},
      {std::nullopt, "", base + "/xdg", base + "/h", "", false},  // relative AppData/Local/kiv
      {std::nullopt, std::nullopt, base + "/xdg", base + "/h", "xdg/kiv", true},
      {"", std::nullopt, "", base + "/h", "h/.local/share/kiv", true},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {"", std::nullopt, "", "", std::nullopt, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(row++));
    ScopedEnv env;
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"LOCALAPPDATA", &c.local_app_data},
        {"USERPROFILE", &c.user_profile},
        {"XDG_DATA_HOME", &c.xdg_data_home},
        {"HOME", &c.home}};
    // Each row sets or unsets all four variables, so neither the outer environment nor the row
    // before can decide the result.
    for (const auto& [name, value] : vars) {
      if (*value)
        env.set(name, **value);
      else
        env.unset(name);
    }
    // Windows does not consult XDG_DATA_HOME and HOME, so a row that finds its home only through
    // them must stop there.
    const bool stops = !c.expected || (c.posix_only && platform::kWindows);
    if (stops) {
      // Only the fixed message is the same on both platforms; the cause lists the variables that
      // were tried.
      EXPECT_EQ(stop_message([] { default_home_dir(); }),
                "LOCALAPPDATA or USERPROFILE must be set on Windows");
    } else if (c.expected->empty()) {
      EXPECT_EQ(default_home_dir(), fs::path("AppData") / "Local" / "kiv");
    } else {
      fs::path expected = base_path;
      // Adds one path element at a time: "up/AppData/Local/kiv" puts four folders below the base.
      for (const auto& part : platform::path_from_utf8(*c.expected)) expected /= part;
      EXPECT_EQ(default_home_dir(), expected);
    }
  }
}

TEST(DefaultHome, IsNotCreated) {
  TempDir root;
  ScopedEnv env;
  env.set("LOCALAPPDATA", platform::path_to_utf8_lossy(root.path() / "la"));
  EXPECT_EQ(default_home_dir(), root.path() / "la" / "kiv");
  // Looks at the parent `la` rather than `la/kiv`, so that creating just the upper folder would be
  // noticed too.
  EXPECT_FALSE(present(root.path() / "la"));
}

// Slashes are turned before the prefix is looked for, so both spellings of it are dropped:
// \\?\C:\Work\app becomes //?/C:/Work/app, then C:/Work/app. A share path lacks the question mark
// and keeps its two leading slashes.
TEST(Dorvery, NormalizePathUsesForwardSlashesWithoutVerbatimPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\\\?\\C:\\Work\\app", "C:/Work/app"},
      {"C:\\Work\\app", "C:/Work/app"},
      {"a\\b", "a/b"},
      {"//?/x/y", "x/y"},
      {"/srv/x", "/srv/x"},
      {"\\\\server\\share", "//server/share"},
      {"caf\xC3\xA9\\x", "caf\xC3\xA9/x"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(normalize_path(platform::path_from_utf8(input)), expected) << input;
}

TEST(Dorvery, SessionIdIsNanosecondsDashPid) {
  const std::string id = new_session_id();
  // Asks for at least 19 digits. 10^18 nanoseconds is about 31.7 years after 1970, so a
  // present-day count in microseconds, with 16 digits, would not match.
  const std::regex form("[1-9][0-9]{18,}-([0-9]+)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(id, match, form)) << id;
  EXPECT_EQ(match[1].str(), std::to_string(platform::current_pid()));
}

}  // namespace
}  // namespace kiv

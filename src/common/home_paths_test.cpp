/*
 * Compares the path builders with paths joined by hand, then checks that they depend on their
 * arguments alone. The comparisons are between path values, so the homes named here need not
 * exist; the last test alone uses a real folder, to show that it stays empty.
 */
#include "common/home_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/path_text.h"
#include "test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;

TEST(HomePaths, EveryNameIsBuiltFromTheHomeAlone) {
  const Home home{fs::path("base") / "kiv"};
  const fs::path dorvery = fs::path("base") / "kiv" / "dorvery";
  const fs::path perch = dorvery / "ava";
  const fs::path pulses = fs::path("base") / "kiv" / "pulses";
  struct Case {
    fs::path built;
    fs::path expected;
  };
  const Case cases[] = {
      {dorvery_dir(home), dorvery},
      {pulse_dir(home), pulses},
      {perch_dir(home, "ava"), perch},
      {home_of_perch(perch).dir, home.dir},
      {registry_path(home), dorvery / ".registry"},
      {ready_path(perch), perch / "ready"},
      {info_path(perch), perch / "info.json"},
      {status_path(perch), perch / "status"},
      {inbox_dir(perch), perch / "inbox"},
      {spool_path(perch), perch / "spool.db"},
      {perch_lock_path(perch), perch / "listener.lock"},
      {pulse_file_path(home, "ava"), pulses / "ava.json"},
      {pulse_temp_path(pulses / "ava.json"), pulses / "ava.json.tmp"},
      {pulse_lock_path(pulses / "ava.json"), pulses / "ava.json.lock"},
      // A pulse file given without a folder or a name still gets side files.
      {pulse_lock_path("ava.json"), fs::path(".") / "ava.json.lock"},
      {pulse_temp_path(fs::path("dir") / ""), fs::path("dir") / "new_alarm.json.tmp"},
  };
  // home_of_perch undoes perch_dir in this table: from base/kiv/dorvery/ava it has to come back to
  // base/kiv.
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST(HomePaths, AnIdWithNonAsciiTextNamesItsPerchAndPulseFile) {
  const Home home{"h"};
  // Written as UTF-8 bytes, so the id does not depend on the encoding of the source. The expected
  // paths use path_from_utf8 too, because a path made from a plain narrow string is read in the
  // native encoding, which on Windows need not be UTF-8.
  const std::string id = "\xc3\xa9t\xc3\xa9";  // "été"
  EXPECT_EQ(perch_dir(home, id), fs::path("h") / "dorvery" / platform::path_from_utf8(id));
  EXPECT_EQ(pulse_file_path(home, id),
            fs::path("h") / "pulses" / platform::path_from_utf8(id + ".json"));
}

// Two homes side by side in one process, while the environment names a
// third: each name follows its own home, and nothing is created anywhere.
TEST(HomePaths, NamesNeitherReadTheEnvironmentNorTouchTheDisk) {
  TempDir root;
  ScopedEnv env;
  // A builder that read the variable would give a path under from-env and fail the comparisons
  // below.
  env.set("KIV_HOME", platform::path_to_utf8_lossy(root.path() / "from-env"));
  const Home first{root.path() / "first"};
  const Home second{root.path() / "second"};
  EXPECT_EQ(ready_path(perch_dir(first, "a")), root.path() / "first" / "dorvery" / "a" / "ready");
  EXPECT_EQ(ready_path(perch_dir(second, "a")), root.path() / "second" / "dorvery" / "a" / "ready");
  (void)pulse_file_path(first, "a");
  (void)registry_path(second);
  EXPECT_TRUE(fs::is_empty(root.path()));
}

}  // namespace
}  // namespace kiv

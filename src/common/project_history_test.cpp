/*
 * Checks how project names are found and how they are merged into an info record, using real
 * directories, git repositories and files. project_names reads the process's current directory, so
 * the tests that call it first enter a prepared folder through ScopedCurrentDir. The merge tests
 * write a record, run update_project_history on it and compare the file's exact text, which covers
 * key order and untouched members as well as the names. Tests that need git, or a place outside
 * every repository, skip themselves where they cannot have it.
 */
#include "common/project_history.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/dorvery.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;
using kiv::testing::ScopedCurrentDir;
using kiv::testing::TempDir;
using kiv::testing::TempHomeValueTest;
using kiv::testing::write_file;

using Names = std::vector<std::string>;

TEST(ProjectHistory, RepoNameFromUrl) {
  // The cut at the last slash comes first, then the one at the last colon, then one ".git" suffix.
  // So "server:widget.git" becomes "widget.git" and then "widget", while "widget.git.git" keeps
  // one suffix. Whatever ends up empty, as after a final slash, gives no name.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://git.invalid/team/widget.git", "widget"},
      {"https://git.invalid/team/widget", "widget"},
      {"server:widget.git", "widget"},
      {"user@server:team/widget.git", "widget"},
      {"widget", "widget"},
      {"widget.git.git", "widget.git"},
      {"https://git.invalid/team/widget/", std::nullopt},
      {".git", std::nullopt},
      {"server:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(repo_name_from_url(url), expected) << url;
}

// A git that cannot be run and one that exits with an error both count as absent.
bool git_available() {
  const auto run = platform::run_captured("git", {"--version"});
  return run && run->exit_code == 0;
}

void git(const fs::path& dir, std::vector<std::string> args) {
  // With "-C" in front, git works in `dir` while the current directory of the test process stays
  // as it is.
  args.insert(args.begin(), {"-C", platform::path_to_utf8_lossy(dir)});
  const auto run = platform::run_captured("git", args);
  ASSERT_TRUE(run && run->exit_code == 0) << "git " << ::testing::PrintToString(args);
}

// A repository in `root`/`folder` with the given origin, and the names that
// project_names reports from its sub-directory "src/deep".
Names names_in_repository(const fs::path& root, const std::string& folder,
                          const std::string& origin) {
  const fs::path repo = root / folder;
  fs::create_directories(repo / "src" / "deep");
  git(repo, {"init", "-q"});
  git(repo, {"remote", "add", "origin", origin});
  ScopedCurrentDir cwd(repo / "src" / "deep");
  // The names are computed before `cwd` is destroyed, so the lookup still starts in "src/deep".
  return project_names();
}

TEST(ProjectHistory, ProjectNamesOfARepository) {
  if (!git_available()) GTEST_SKIP() << "git is not installed";
  TempDir root;
  // Folder and origin give the same name here, so it is reported once; below they differ, and the
  // folder's name comes first.
  EXPECT_EQ(names_in_repository(root.path(), "widget", "https://git.invalid/team/widget.git"),
            Names{"widget"});
  EXPECT_EQ(names_in_repository(root.path(), "widget-work", "server:widget.git"),
            (Names{"widget-work", "widget"}));
  const fs::path no_origin = root.path() / "loose";
  fs::create_directories(no_origin);
  git(no_origin, {"init", "-q"});
  // Without an origin the git command exits with an error, which leaves the folder's name alone.
  EXPECT_EQ(remote_repo_name(no_origin), std::nullopt);
  ScopedCurrentDir cwd(no_origin);
  EXPECT_EQ(project_names(), Names{"loose"});
}

// Whether `dir` or one of its parents holds ".git", as when the temporary
// directory lies inside a checkout.
bool inside_repository(fs::path dir) {
  for (;; dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(dir / ".git", ec)) return true;
    // The root of the file system is its own parent; without this check the loop would not end
    // there.
    if (dir == dir.parent_path()) return false;
  }
}

TEST(ProjectHistory, ProjectNamesOutsideARepository) {
  TempDir root;
  if (inside_repository(root.path())) GTEST_SKIP() << "the temporary directory is in a repository";
  fs::create_directories(root.path() / "plain" / "inner");
  ScopedCurrentDir cwd(root.path() / "plain" / "inner");
  // Outside a repository the innermost folder alone counts, so "plain" is not reported.
  EXPECT_EQ(project_names(), Names{"inner"});
}

// A ".git" file marks a root as well; git refuses this one, so there is no
// remote name.
TEST(ProjectHistory, GitFileMarksTheRoot) {
  TempDir root;
  fs::create_directories(root.path() / "solo" / "sub");
  write_file(root.path() / "solo" / ".git", "gitdir: nowhere\n");
  ScopedCurrentDir cwd(root.path() / "solo" / "sub");
  EXPECT_EQ(project_names(), Names{"solo"});
}

class ProjectHistoryTest : public TempHomeValueTest {
 protected:
  // Makes the folder but not the record itself, so each test decides what the file holds, or that
  // there is none.
  fs::path info() {
    fs::path path = info_path(perch("agent"));
    fs::create_directories(path.parent_path());
    return path;
  }
};

TEST_F(ProjectHistoryTest, MergesNamesKeepingMembersAndKeyOrder) {
  struct Case {
    std::string before;
    Names names;
    std::string after;
  };
  // In order: a known name is not repeated; a missing array goes to the end; a value that is not
  // an array is replaced in its place; elements that are not strings stay. In the last case a name
  // given twice is added once, spacing is lost because the record is written compactly, and the
  // accented letter is stored as UTF-8 bytes, not as an escape.
  const Case cases[] = {
      {R"({"pid":7,"project_history":["b"],"mode":"x"})",
       {"a", "b"},
       R"({"pid":7,"project_history":["b","a"],"mode":"x"})"},
      {R"({"z":1,"a":{"k":[1,2]}})", {"n"}, R"({"z":1,"a":{"k":[1,2]},"project_history":["n"]})"},
      {R"({"project_history":"old","later":true})",
       {"n"},
       R"({"project_history":["n"],"later":true})"},
      {R"({"project_history":["b",3,null,{"b":1}]})",
       {"b", "c"},
       R"({"project_history":["b",3,null,{"b":1},"c"]})"},
      {R"(  {"x" : 1}  )",
       {"a", "a", "caf\u00e9"},
       "{\"x\":1,\"project_history\":[\"a\",\"caf\xC3\xA9\"]}"},
  };
  for (const auto& c : cases) {
    write_file(info(), c.before);
    update_project_history(info_path(perch("agent")), c.names);
    EXPECT_EQ(read_file(info()), c.after) << c.before;
  }
}

// Writing back what was read recurses once per level of nesting; a file
// nested deeper than any info.json is unreadable and left as it is.
TEST_F(ProjectHistoryTest, DeeplyNestedInfoIsLeftUnchanged) {
  const std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  write_file(info(), deep);
  update_project_history(info_path(perch("agent")), {"a"});
  EXPECT_EQ(read_file(info()), deep);
}

TEST_F(ProjectHistoryTest, UnchangedHistoryIsNotRewritten) {
  write_file(info(), R"({"project_history":["b"]})");
  update_project_history(info_path(perch("agent")), {"a", "b"});
  const std::string merged = read_file(info());
  ASSERT_EQ(merged, R"({"project_history":["b","a"]})");
  // A rewrite with the same text would not show in the content, so the file is dated back an hour:
  // a write would move its time to the present.
  const auto old_time = fs::last_write_time(info()) - std::chrono::hours(1);
  fs::last_write_time(info(), old_time);
  update_project_history(info_path(perch("agent")), {"a", "b"});
  update_project_history(info_path(perch("agent")), {});
  EXPECT_EQ(fs::last_write_time(info()), old_time);
  EXPECT_EQ(read_file(info()), merged);
}

TEST_F(ProjectHistoryTest, LeavesFilesThatAreNotObjectsAlone) {
  // The array and the string are valid JSON but not objects; the other texts do not parse. Neither
  // kind may be overwritten.
  for (const std::string text : {"", "{not json", "[1,2]", "\"text\"", "{\"a\":1} trailing"}) {
    write_file(info(), text);
    update_project_history(info_path(perch("agent")), {"a"});
    EXPECT_EQ(read_file(info()), text);
  }
  // A missing record is not created either, since the update stops when the file cannot be read.
  fs::remove(info());
  update_project_history(info_path(perch("agent")), {"a"});
  EXPECT_FALSE(fs::exists(info()));
}

}  // namespace
}  // namespace kiv

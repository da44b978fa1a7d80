/*
 * Checks which dorv executable the look-up picks from a plug-in list, when that one becomes a
 * hand-off target, and when two paths count as one file. The fixture makes a temporary folder the
 * profile; a test then makes installation folders, writes a list that names them and asks. The
 * look-up reads the environment and the list anew each time, so one test can change either and ask
 * again. Installations lie outside the profile, so only the list's text leads to them. The file
 * comparison is tested without the fixture.
 */
#include "common/win_spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/dorvery.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/system_kind.h"
#include "test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;
using kiv::testing::write_file;
using nlohmann::json;

// The look-up joins this same name to installPath, so expected paths are built with it.
const std::string kDorvName = std::string("dorv") + platform::executable_suffix();

std::string text_of(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

// A profile folder with optional plug-in list and installation folders, made
// the profile through USERPROFILE.
class InstalledDorvTest : public ::testing::Test {
 protected:
  InstalledDorvTest() {
    env_.set("USERPROFILE", text_of(profile_.path()));
    // This variable takes precedence over the profile; a value inherited from the shell would send
    // the look-up to another list.
    env_.unset("CLAUDE_CONFIG_DIR");
  }

  // The look-up asks only whether the file exists, so its content does not matter. With with_dorv
  // false the folder is made without the executable, for a listed installation that must yield
  // nothing or for a test that puts a link there.
  fs::path installation(const std::string& name, bool with_dorv = true) {
    fs::path dir = installs_.path() / name;
    fs::create_directories(dir);
    if (with_dorv) write_file(dir / kDorvName, "not really a program");
    return dir;
  }
  // Takes the profile as an argument so that a test can also put a list below a folder that is not
  // the current profile. The table tests call it once per case and count on the new text replacing
  // the old.
  static void write_list(const fs::path& profile, const std::string& text) {
    fs::create_directories(profile / ".claude" / "plugins");
    write_file(profile / ".claude" / "plugins" / "installed_plugins.json", text);
  }
  void write_list(const std::string& text) { write_list(profile_.path(), text); }
  // The other plug-in beside the kiv one makes the look-up choose by key. The braces become JSON
  // objects because each inner pair starts with a string. The argument goes in unchecked, so a
  // case can pass an object where an array belongs.
  static std::string list_with(const json& installations) {
    return json{{"plugins", {{"other@somewhere", json::array()}, {"kiv@brovik", installations}}}}
        .dump();
  }

  TempDir profile_;
  TempDir installs_;
  // Declared last and so destroyed first, before the folders that its values name.
  ScopedEnv env_;
};

// The profile folder exists but holds no list, so reading it fails, and both look-ups must answer
// nullopt.
TEST_F(InstalledDorvTest, NoPluginListMeansNoInstallation) {
  EXPECT_EQ(find_installed_dorv(claude_plugin_list()), std::nullopt);
  EXPECT_EQ(find_handoff_target(claude_plugin_list()), std::nullopt);
}

// No entry here has a projectPath or a scope, so the choice falls to the first one. That choice is
// final: when its folder has no dorv the answer is nullopt, although the second entry would do.
TEST_F(InstalledDorvTest, FirstInstallationOfTheKivPluginIsTheOneUsed) {
  auto a = text_of(installation("a"));
  auto b = text_of(installation("b"));
  auto missing = text_of(installation("missing", false));
  struct Case {
    const char* what;
    std::string list;
    // The folder whose dorv is expected; nullopt when nothing may be found.
    std::optional<std::string> found_in;
  };
  // The malformed rows each break one step between the list's text and the executable. The deeply
  // nested row holds a good installation, yet the whole list must be refused for the 100000 arrays
  // beside it; substr(1) drops the generated list's opening brace so that its members can follow
  // "other".
  const Case cases[] = {
      {"one installation", list_with(json::array({{{"installPath", a}, {"version", "1"}}})), a},
      {"two installations", list_with(json::array({{{"installPath", b}}, {{"installPath", a}}})),
       b},
      {"first has no dorv, second has",
       list_with(json::array({{{"installPath", missing}}, {{"installPath", a}}})), std::nullopt},
      {"installPath a number", list_with(json::array({{{"installPath", 5}}})), std::nullopt},
      {"no installPath", list_with(json::array({{{"path", a}}})), std::nullopt},
      {"installation not an object", list_with(json::array({a})), std::nullopt},
      {"kiv@brovik an object", list_with({{"installPath", a}}), std::nullopt},
      {"empty array", list_with(json::array()), std::nullopt},
      {"plugins an array", json{{"plugins", json::array()}}.dump(), std::nullopt},
      {"top level an array", json::array({1}).dump(), std::nullopt},
      {"no kiv plug-in", json{{"plugins", json::object()}}.dump(), std::nullopt},
      {"malformed JSON", "{\"plugins\": {", std::nullopt},
      {"another plug-in nested too deeply",
       "{\"other\":" + std::string(100000, '[') + std::string(100000, ']') + "," +
           list_with(json::array({{{"installPath", a}}})).substr(1),
       std::nullopt},
      {"installPath relative", list_with(json::array({{{"installPath", "a"}}})), std::nullopt},
  };
  for (const auto& c : cases) {
    write_list(c.list);
    std::optional<fs::path> expected;
    if (c.found_in) expected = platform::path_from_utf8(*c.found_in) / kDorvName;
    EXPECT_EQ(find_installed_dorv(claude_plugin_list()), expected) << c.what;
  }
}

// A profile that is empty or relative would be looked up in the current
// directory, the project, whose files must not choose the program to run.
TEST_F(InstalledDorvTest, ProfileMustBeAnAbsolutePath) {
  auto dir = text_of(installation("a"));
  TempDir project;
  // The project holds a complete, usable list, so a look-up that went through the current
  // directory would find dir and fail the test.
  write_list(project.path(), list_with(json::array({{{"installPath", dir}}})));
  kiv::testing::ScopedCurrentDir in_project(project.path());
  // Joined with the list's place, "" would give .claude/plugins and "." would give
  // ./.claude/plugins; both would reach the project's list.
  for (const char* profile : {"", "."}) {
    env_.set("USERPROFILE", profile);
    EXPECT_EQ(find_installed_dorv(claude_plugin_list()), std::nullopt)
        << "profile \"" << profile << "\"";
  }
}

// The list lies below HOME while USERPROFILE names a folder without one. Finding nothing shows
// that a set USERPROFILE does not fall back to HOME; once it is unset, the same list answers.
TEST_F(InstalledDorvTest, HomeIsTheProfileOnlyWithoutUserProfile) {
  TempDir home;
  env_.set("HOME", text_of(home.path()));
  auto dir = text_of(installation("a"));
  write_list(home.path(), list_with(json::array({{{"installPath", dir}}})));
  EXPECT_EQ(find_installed_dorv(claude_plugin_list()), std::nullopt)
      << "USERPROFILE is set and wins";
  env_.unset("USERPROFILE");
  EXPECT_EQ(find_installed_dorv(claude_plugin_list()), platform::path_from_utf8(dir) / kDorvName);
}

// The entry records no version, so it cannot equal the running one, and its file is not this test
// program, which is the running executable here.
TEST_F(InstalledDorvTest, AnotherInstalledFileIsAHandoffTarget) {
  auto dir = installation("a");
  write_list(list_with(json::array({{{"installPath", text_of(dir)}}})));
  EXPECT_EQ(find_handoff_target(claude_plugin_list()), dir / kDorvName);
}

TEST_F(InstalledDorvTest, RunningExecutableReachedThroughALinkIsNoTarget) {
  auto self = platform::executable_path();
  ASSERT_TRUE(self);
  // Made without a dorv so that the name is free for the link.
  auto dir = installation("linked", false);
  std::error_code ec;
  fs::create_symlink(*self, dir / kDorvName, ec);
  // Making a link can be refused, on Windows for want of a privilege; that says nothing about the
  // look-up, so the test is skipped.
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  // The list names the folder through a ".." step as well, so that neither the
  // folder text nor the file name matches the running executable's.
  auto roundabout = text_of(dir / ".." / "linked");
  write_list(list_with(json::array({{{"installPath", roundabout}}})));
  // Shows that the nullopt below comes from comparing the files and not from a look-up that found
  // nothing.
  ASSERT_TRUE(find_installed_dorv(claude_plugin_list()));
  EXPECT_EQ(find_handoff_target(claude_plugin_list()), std::nullopt);
}

TEST_F(InstalledDorvTest, ClaudeConfigDirHoldsTheListWhenSet) {
  TempDir config;
  auto dir = text_of(installation("a"));
  auto list = list_with(json::array({{{"installPath", dir}}}));
  write_list(list);
  // Here "plugins" lies directly in the folder, without the .claude level that a profile has.
  fs::create_directories(config.path() / "plugins");
  env_.set("CLAUDE_CONFIG_DIR", text_of(config.path()));
  EXPECT_EQ(find_installed_dorv(claude_plugin_list()), std::nullopt)
      << "the profile's list is not read";
  write_file(config.path() / "plugins" / "installed_plugins.json", list);
  EXPECT_EQ(find_installed_dorv(claude_plugin_list()), platform::path_from_utf8(dir) / kDorvName);
  // A relative value does not fall back to the profile either, although a usable list still stands
  // there.
  env_.set("CLAUDE_CONFIG_DIR", "relative");
  EXPECT_EQ(find_installed_dorv(claude_plugin_list()), std::nullopt);
}

// Claude Code keeps one installation per scope in no fixed order.
TEST_F(InstalledDorvTest, ProjectEntryThenUserEntryThenFirst) {
  TempDir project;
  kiv::testing::ScopedCurrentDir in_project(project.path());
  // Read back after the change of directory, so the entry holds the text that the look-up itself
  // gets, even if the temporary folder is reached through a link.
  auto here = text_of(fs::current_path());
  auto p = text_of(installation("p"));
  auto u = text_of(installation("u"));
  auto l = text_of(installation("l"));
  json project_entry = {{"scope", "project"}, {"projectPath", here}, {"installPath", p}};
  json other_project = {{"scope", "local"}, {"projectPath", "/elsewhere"}, {"installPath", l}};
  json user_entry = {{"scope", "user"}, {"installPath", u}};
  struct Case {
    const char* what;
    json installations;
    std::string found_in;
  };
  // In the first two rows the wanted entry stands last, so its position cannot explain the result.
  // In the last row no entry has this project's path or the user scope, so the first is used
  // although it belongs to another project.
  const Case cases[] = {
      {"this project's entry wins", json::array({user_entry, other_project, project_entry}), p},
      {"then the user entry", json::array({other_project, user_entry}), u},
      {"then the first", json::array({other_project, {{"installPath", p}}}), l},
  };
  for (const auto& c : cases) {
    write_list(list_with(c.installations));
    EXPECT_EQ(find_installed_dorv(claude_plugin_list()),
              platform::path_from_utf8(c.found_in) / kDorvName)
        << c.what;
  }
}

// A local marketplace runs the source folder's copy while the list names the
// cached copy of the same version: no hand-off between them, but one as soon
// as another version is installed.
TEST_F(InstalledDorvTest, SameVersionIsNoHandoffTarget) {
  auto dir = installation("a");
  // Only the version varies between the two lists; the file differs from the running executable
  // both times, so the result hangs on the version alone.
  auto entry = [&](const char* version) {
    return list_with(json::array({{{"installPath", text_of(dir)}, {"version", version}}}));
  };
  write_list(entry(KIV_VERSION));
  EXPECT_EQ(find_handoff_target(claude_plugin_list()), std::nullopt);
  // The versions are compared as text for inequality, not for order, so this one need only differ.
  write_list(entry("999.0.0"));
  EXPECT_EQ(find_handoff_target(claude_plugin_list()), dir / kDorvName);
}

// Windows accepts both separators in installPath; elsewhere only "/" is one.
TEST_F(InstalledDorvTest, InstallPathWithEitherSeparatorOnWindows) {
  if (!platform::kWindows) GTEST_SKIP() << "a backslash is a file name character here";
  auto dir = installation("sub");
  auto text = text_of(dir);
  // Each copy gets one kind of separator throughout, whatever mix the original text has.
  std::string forward = text, backward = text;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  std::replace(backward.begin(), backward.end(), '/', '\\');
  for (const auto& form : {forward, backward}) {
    write_list(list_with(json::array({{{"installPath", form}}})));
    auto found = find_installed_dorv(claude_plugin_list());
    ASSERT_TRUE(found) << form;
    // What counts is the file reached, not how its path is spelled.
    EXPECT_TRUE(same_file(*found, dir / kDorvName)) << form;
  }
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char of a non-ASCII name can hold.
std::string upper_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(SameFile, ComparesPathsThenFinalPaths) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  // Same content as "file" on purpose: equal content must not make two files one.
  write_file(dir.path() / "other", "x");
  fs::create_directories(dir.path() / "sub");
  auto file = dir.path() / "file";
  auto file_text = text_of(file);
  auto sep = std::string(1, static_cast<char>(fs::path::preferred_separator));
  struct Case {
    const char* what;
    fs::path a, b;
    bool same;
  };
  // Paths to missing files can match only component by component. A doubled separator does not
  // change the components, so that row is equal; a ".." step does, and without a file there is no
  // final path to settle it.
  const Case cases[] = {
      {"identical", file, file, true},
      {"doubled separator, even for a missing file", dir.path() / "gone" / "x",
       platform::path_from_utf8(text_of(dir.path() / "gone") + sep + sep + "x"), true},
      {"a .. step", file, dir.path() / "sub" / ".." / "file", true},
      {"two files", file, dir.path() / "other", false},
      {"a missing file through a .. step", dir.path() / "gone", dir.path() / "sub" / ".." / "gone",
       false},
      // Windows names are case-insensitive and the file system reports the
      // stored case; elsewhere the upper-case text names no file at all.
      {"another letter case", file, platform::path_from_utf8(upper_ascii(file_text)),
       platform::kWindows},
  };
  for (const auto& c : cases) EXPECT_EQ(same_file(c.a, c.b), c.same) << c.what;
}

TEST(SameFile, LinkAndItsTargetAreOneFile) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  std::error_code ec;
  fs::create_symlink(dir.path() / "file", dir.path() / "link", ec);
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  // The link's target does not exist, so no final path can be found, and the link counts as
  // different even from the path it points to.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling", ec);
  EXPECT_TRUE(same_file(dir.path() / "link", dir.path() / "file"));
  EXPECT_FALSE(same_file(dir.path() / "dangling", dir.path() / "nowhere"));
}

}  // namespace
}  // namespace kiv

/*
 * Checks the companion id, the scan of the .claude folder and the once-only filter, each called
 * directly without a running listener. The scan tests write real files into a temporary directory
 * and compare whole FileDrop lists, so kind, path and order must all match. The filter test
 * touches no disk: it passes made-up paths and carries one set through successive calls.
 */
#include "dorv/signoff.h"

#include <gtest/gtest.h>

#include "common/agent_id.h"
#include "common/dorvery.h"
#include "platform/final_path.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::TempDir;
using kiv::testing::write_file;

// Expected paths are resolved too, since the temporary directory may itself be reached through a
// link; an unresolvable path is normalized as given.
std::string normalized_final(const fs::path& path) {
  auto resolved = platform::final_path(path);
  return normalize_path(resolved ? *resolved : path);
}

TEST(PsycheCompanionId, IsTheIdAndPsycheCutToStayAnId) {
  const std::string longest(kMaxAgentIdBytes - 7, 'a');  // just fits with "-psyche"
  struct Case {
    std::string id, companion;
  };
  // The last id is one byte too long once "-psyche" is added. Dropping one byte would leave half a
  // character, so both go and the companion ends one byte under the limit.
  const std::vector<Case> cases = {
      {"a-1", "a-1-psyche"},
      {longest, longest + "-psyche"},
      {longest + "bc", longest + "-psyche"},
      {std::string(kMaxAgentIdBytes, 'a'), longest + "-psyche"},
      // A character is never split: the two bytes of "é" go together.
      {longest.substr(1) + "\u00e9", longest.substr(1) + "-psyche"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    EXPECT_EQ(psyche_companion_id(c.id), c.companion);
    EXPECT_TRUE(check_agent_id(psyche_companion_id(c.id)));
  }
}

TEST(ScanSignoffFiles, FindsTheAgentsDropsInKindOrder) {
  TempDir work;
  EXPECT_TRUE(scan_signoff_files(work.path(), "a-1").empty()) << "no .claude folder";
  auto claude = work.path() / ".claude";
  fs::create_directories(claude);
  // The signoff is written before the commune, so the order expected below cannot come from
  // creation order.
  write_file(claude / "a-1-signoff.md", "bye");
  write_file(claude / "a-2-commune.md", "another agent's");
  write_file(claude / "a-1-commune.txt", "another name");
  EXPECT_EQ(scan_signoff_files(work.path(), "a-1"),
            (std::vector<FileDrop>{{"signoff", normalized_final(claude / "a-1-signoff.md")}}));
  write_file(claude / "a-1-commune.md", "hello");
  EXPECT_EQ(scan_signoff_files(work.path(), "a-1"),
            (std::vector<FileDrop>{{"commune", normalized_final(claude / "a-1-commune.md")},
                                   {"signoff", normalized_final(claude / "a-1-signoff.md")}}));
}

TEST(ScanSignoffFiles, PathIsTheFinalPathThroughALinkedWorkingDirectory) {
  TempDir root;
  fs::create_directories(root.path() / "real" / ".claude");
  write_file(root.path() / "real" / ".claude" / "a-1-commune.md", "hello");
  std::error_code ec;
  fs::create_directory_symlink(root.path() / "real", root.path() / "linked", ec);
  // Creating a link can need a privilege the test run lacks, which says nothing about the scan.
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  auto drops = scan_signoff_files(root.path() / "linked", "a-1");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].path, normalized_final(root.path() / "real" / ".claude" / "a-1-commune.md"));
  EXPECT_EQ(drops[0].path.find("linked"), std::string::npos) << drops[0].path;
}

TEST(FilterNewDrops, EachPathPassesOnce) {
  std::set<std::string> seen{"/w/.claude/old.md"};
  std::vector<FileDrop> first{{"commune", "/w/.claude/a-commune.md"},
                              {"signoff", "/w/.claude/old.md"}};
  EXPECT_EQ(filter_new_drops(seen, first),
            (std::vector<FileDrop>{{"commune", "/w/.claude/a-commune.md"}}));
  // The commune path comes back beside a new signoff, so only the signoff may pass.
  std::vector<FileDrop> second{{"commune", "/w/.claude/a-commune.md"},
                               {"signoff", "/w/.claude/a-signoff.md"}};
  EXPECT_EQ(filter_new_drops(seen, second),
            (std::vector<FileDrop>{{"signoff", "/w/.claude/a-signoff.md"}}));
  EXPECT_TRUE(filter_new_drops(seen, second).empty());
  // The preset path and the two passed ones; repeats add nothing.
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace kiv::dorv

/*
 * Checks the ancestor walk twice: over hand-written process tables, where a row gives a start pid
 * and the pid the walk must return, and over real processes, where the innermost of several
 * helpers prints what it found. The tables pin down when a matching ancestor, the direct parent or
 * nullopt is the answer. The process test compares the printed pids with the pid of the child it
 * started, so it needs a process snapshot that shows the whole chain.
 */
#include "common/claude_ancestor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "platform/child_process.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "test_support.h"

namespace kiv {
namespace {

using Snapshot = std::map<uint32_t, platform::ProcessEntry>;

// A linear chain: `self` (pid 1000) with parent 999, 998, ... for `length`
// ancestors, the last of which has parent 0; ancestor `claude_at` (1-based)
// is named Claude.exe, the others cmd.exe.
Snapshot chain(int length, int claude_at) {
  Snapshot snapshot;
  for (int i = 0; i <= length; ++i) {
    // Ancestor k has pid 1000 - k, so with `claude_at` 10 the match is 990, while the direct
    // parent is 999.
    uint32_t pid = 1000 - i;
    // The loop includes both ends: chain(12, 10) holds 13 entries, pids 1000 down to 988, and 988
    // gets parent 0.
    uint32_t parent = i == length ? 0 : pid - 1;
    snapshot[pid] = {parent, i == claude_at ? "Claude.exe" : "cmd.exe"};
  }
  return snapshot;
}

struct WalkCase {
  const char* name;
  Snapshot snapshot;
  uint32_t self;
  std::optional<uint32_t> expected;
};

// The fallback uses only the parent field of `self`: that pid is the answer even when it has no
// entry of its own or equals `self`. A parent of 0 counts as no parent.
TEST(ClaudeAncestor, WalksUpToTenAncestors) {
  const WalkCase cases[] = {
      {"grandparent through a shell",
       {{100, {50, "kiv_tests"}}, {50, {10, "bash"}}, {10, {1, "Claude.exe"}}, {1, {0, "init"}}},
       100,
       10u},
      {"nearest match wins",
       {{100, {50, "x"}}, {50, {10, "claude"}}, {10, {1, "CLAUDE.EXE"}}, {1, {0, "init"}}},
       100,
       50u},
      {"prefix in any letter case", {{100, {50, "x"}}, {50, {0, "cLaUdE-code"}}}, 100, 50u},
      {"no match gives the direct parent",
       {{100, {50, "bash"}}, {50, {10, "explorer.exe"}}, {10, {0, "wininit"}}},
       100,
       50u},
      {"claude only inside the name", {{100, {50, "myclaude"}}, {50, {0, "claud"}}}, 100, 50u},
      {"own name does not count", {{100, {50, "bash"}}, {50, {0, "init"}}}, 100, 50u},
      {"parent 0", {{100, {0, "Claude.exe"}}}, 100, std::nullopt},
      {"self missing", {{50, {0, "Claude.exe"}}}, 100, std::nullopt},
      {"parent missing from the table", {{100, {50, "x"}}}, 100, 50u},
      {"cycle", {{100, {50, "x"}}, {50, {100, "y"}}}, 100, 50u},
      {"self-parented", {{100, {100, "x"}}}, 100, 100u},
      {"tenth ancestor matches", chain(12, 10), 1000, 990u},
      {"eleventh ancestor is beyond the walk", chain(12, 11), 1000, 999u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_claude_ancestor_in(c.snapshot, c.self), c.expected);
  }
}

std::optional<uint32_t> pid_field(const std::string& text) {
  // "none" stands for an absent pid. Other text has to begin with a number, since std::stoul
  // throws when it finds no digits.
  if (text == "none") return std::nullopt;
  return static_cast<uint32_t>(std::stoul(text));
}

// The real snapshot: a copy of the helper named claude-test starts the helper
// again through one intermediate level, and the innermost one reports.
TEST(ClaudeAncestor, FindsAClaudeNamedGrandparentProcess) {
  testing::TempDir dir;
  auto helper = testing::sibling_executable("kiv_render_ancestor");
  // The walk matches on the start of the image name, so the copy's name must begin with "claude".
  auto claude = dir.path() / ("claude-test" + std::string(platform::executable_suffix()));
  std::filesystem::copy_file(helper, claude);
  auto helper_text = platform::path_to_utf8_lossy(helper);

  auto child = platform::ChildProcess::start(
      {.exe = claude, .args = {"spawn", helper_text, "spawn", helper_text, "report"}});
  ASSERT_TRUE(child) << child.error().message;
  auto line = child->read_stdout_line(std::chrono::seconds(20));
  ASSERT_TRUE(line) << child->stderr_so_far();
  EXPECT_EQ(child->wait(std::chrono::seconds(20)), 0);

  std::istringstream fields(*line);
  std::string ancestor_text, parent_text;
  fields >> ancestor_text >> parent_text;
  auto ancestor = pid_field(ancestor_text);
  auto parent = pid_field(parent_text);
  if (testing::under_wine() && (!parent || ancestor != child->pid()))
    GTEST_SKIP() << "wine's process snapshot does not show the chain: " << *line;
  EXPECT_EQ(ancestor, child->pid()) << *line;
  ASSERT_TRUE(parent) << *line;
  // Were the reporter a direct child, the fallback to the direct parent would give this same pid,
  // and the ancestor check would pass without any name having matched.
  EXPECT_NE(*parent, child->pid()) << "the reporter must be a grandchild: " << *line;
}

}  // namespace
}  // namespace kiv

// The spool as other programs see it: the sqlite3 shell reading a file this
// system wrote, and several connections writing one file at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/dorvery.h"
#include "common/spool.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Each test gets a home of its own from the base class, so the files written here meet nothing
// from other tests.
class SpoolFileTest : public kiv::testing::TempHomeValueTest {};

TEST_F(SpoolFileTest, TheSqliteShellSeesTheSchemaAndWal) {
  if (kiv::testing::under_wine()) GTEST_SKIP() << "no sqlite3 shell under wine";
  auto probe = platform::run_captured("sqlite3", {"-version"});
  // A shell that does not start gives no result at all, and one that starts but fails gives a
  // non-zero exit code; either way the test is skipped, not failed.
  if (!probe || probe->exit_code != 0) GTEST_SKIP() << "the sqlite3 shell cannot be run";

  // The first message creates the file and its schema, so it must come before the shell looks at
  // either.
  ASSERT_TRUE(spool_message("agent-1", "a-1", "hi", dorvery_home()));
  auto file = platform::path_to_utf8_lossy(dorvery() / "agent-1" / "spool.db");
  auto columns = platform::run_captured("sqlite3", {file, "PRAGMA table_info(messages);"});
  ASSERT_TRUE(columns);
  ASSERT_EQ(columns->exit_code, 0);
  // cid|name|type|notnull|dflt_value|pk
  EXPECT_EQ(columns->output,
            "0|id|INTEGER|0||1\n"
            "1|from_id|TEXT|1||0\n"
            "2|body|TEXT|1||0\n"
            "3|created_at|INTEGER|1||0\n"
            "4|ttl_seconds|INTEGER|1|0|0\n"
            "5|delivered|INTEGER|1|0|0\n"
            "6|deferred|INTEGER|1|0|0\n");
  // WAL mode is recorded in the database file, so a separate process still reads it after the
  // connection that set it has closed.
  auto mode = platform::run_captured("sqlite3", {file, "PRAGMA journal_mode;"});
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->output, "wal\n");
  auto rows = platform::run_captured(
      "sqlite3",
      {file, "SELECT id, from_id, body, ttl_seconds, delivered, deferred FROM messages;"});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->output, "1|a-1|hi|0|0|0\n");
}

TEST_F(SpoolFileTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  auto dorvery = this->dorvery_home();
  std::atomic<int> failures{0};
  std::string first_error;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = spool_message("agent-1", "w" + std::to_string(t), std::to_string(i), dorvery);
        // The post-increment returns the old count, so only the first failing thread sees 0 and
        // writes first_error; that is why the string needs no lock.
        if (!r && failures++ == 0) first_error = r.error().message;
      }
    });
  }
  // Joining comes before first_error is read and before the take, so no writer is still running.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << first_error;

  auto taken = take_messages_with_times("agent-1", dorvery);
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), size_t{kThreads} * kPerThread);
  std::set<std::string> seen;
  // next[w] is the body expected next from writer w. Writers interleave freely, but each one
  // finishes a message before starting its next.
  std::vector<int> next(kThreads, 0);
  for (const auto& m : *taken) {
    seen.insert(m.from_id + "/" + m.body);
    // Each writer's rows keep its own order.
    int writer = std::stoi(m.from_id.substr(1));
    EXPECT_EQ(m.body, std::to_string(next[writer]++));
  }
  // A row handed out twice would collapse in the set, so 4 * 50 = 200 distinct keys rule out
  // duplicates as well as losses.
  EXPECT_EQ(seen.size(), size_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace kiv

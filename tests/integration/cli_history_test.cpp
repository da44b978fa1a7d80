// dorv history with the real executable over a conversation of a hundred
// messages each way, most of them delivered (in the listeners' histories)
// and the last ones still waiting in the spools: merged in time order,
// filtered by --with, --since, --grep and --limit, --json parsed back, and
// every file it read left exactly as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_support.h"
#include "common/dorvery.h"
#include "common/history_store.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/wall_clock.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int64_t kEachWay = 100;
constexpr int64_t kWaiting = 10;  // the last ones each way are still in the spool

// Every column of every row of a table, read with SQLite itself.
std::vector<std::string> dump(const fs::path& file, const std::string& select, int columns) {
  auto db = Database::open(file);
  EXPECT_TRUE(db.has_value());
  auto stmt = db->prepare(select);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message);
  if (!stmt) return {};
  std::vector<std::string> rows;
  while (stmt->step().value_or(StepResult::done) == StepResult::row) {
    std::string row;
    for (int c = 0; c < columns; ++c) row += stmt->column_text(c).value_or("?") + "|";
    rows.push_back(row);
  }
  return rows;
}

class CliHistory : public CliTest {
 protected:
  void SetUp() override {
    dorvery_ = resolve_home_and_dorvery();
    now_ = unix_time_secs();
    // bob -> alice at base + 20 i, alice -> bob ten seconds later.
    const int64_t base = now_ - 20 * kEachWay - 100;
    fs::create_directories(perch("alice"));
    fs::create_directories(perch("bob"));
    HistoryStore alice, bob;
    alice.open(perch("alice"), history_retention_secs(), now_);
    bob.open(perch("bob"), history_retention_secs(), now_);
    for (int64_t i = 0; i < kEachWay - kWaiting; ++i) {
      alice.record({"bob", "b2a " + std::to_string(i)}, base + 20 * i);
      bob.record({"alice", "a2b " + std::to_string(i)}, base + 20 * i + 10);
    }
    alice.record({"carol", "from carol"}, base - 5);
    alice.flush(now_);
    bob.flush(now_);
    for (int64_t i = kEachWay - kWaiting; i < kEachWay; ++i) {
      ASSERT_TRUE(spool_message("alice", "bob", "b2a " + std::to_string(i), dorvery_));
      ASSERT_TRUE(spool_message("bob", "alice", "a2b " + std::to_string(i), dorvery_));
    }
  }

  std::vector<std::string> all_files() {
    std::vector<std::string> rows;
    for (const char* agent : {"alice", "bob"}) {
      auto spool = dump(spool_path(perch(agent)), "SELECT * FROM messages ORDER BY id", 7);
      auto history = dump(history_path(perch(agent)), "SELECT * FROM deliveries ORDER BY id", 4);
      rows.insert(rows.end(), spool.begin(), spool.end());
      rows.insert(rows.end(), history.begin(), history.end());
    }
    return rows;
  }

  Json history_json(std::vector<std::string> args) {
    args.insert(args.begin(), "history");
    args.push_back("--json");
    auto run = dorv(args);
    EXPECT_EQ(run.code, 0) << run.err;
    return Json::parse(run.out);
  }

  Home dorvery_;
  int64_t now_ = 0;
};

TEST_F(CliHistory, AConversationBothWaysInTimeOrder) {
  const auto before = all_files();
  auto entries = history_json({"alice", "--with", "bob", "--limit", "0"});
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(2 * kEachWay));
  int64_t last = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    EXPECT_GE(e["time"].get<int64_t>(), last) << i;
    last = e["time"].get<int64_t>();
    if (i >= static_cast<std::size_t>(2 * (kEachWay - kWaiting)))
      continue;  // the waiting rows share one second
    const bool out = i % 2 == 1;
    EXPECT_EQ(e["direction"], out ? "out" : "in") << i;
    EXPECT_EQ(e["from"], out ? "alice" : "bob") << i;
    EXPECT_EQ(e["to"], out ? "bob" : "alice") << i;
    EXPECT_EQ(e["state"], "delivered");
    EXPECT_EQ(e["body"], (out ? "a2b " : "b2a ") + std::to_string(i / 2)) << i;
  }
  EXPECT_EQ(entries.back()["state"], "waiting");
  EXPECT_EQ(all_files(), before) << "a look changes no record";
}

TEST_F(CliHistory, FiltersNarrowWhatIsShown) {
  auto everyone = history_json({"alice", "--limit", "0"});
  EXPECT_EQ(everyone.size(), static_cast<std::size_t>(kEachWay + 1))
      << "what alice received, carol's message too";
  EXPECT_EQ(everyone[0]["from"], "carol");
  // The last half hour: the newest 90 of each way fell within it, less the
  // ones older than 1800 s.
  for (const auto& e : history_json({"alice", "--with", "bob", "--since", "30m", "--limit", "0"}))
    EXPECT_GE(e["time"].get<int64_t>(), now_ - 1800 - 1);
  auto grep = history_json({"alice", "--with", "bob", "--grep", "B2A 7", "--limit", "0"});
  ASSERT_EQ(grep.size(), 11u) << "b2a 7 and b2a 70 to 79, in any case";
  auto newest = history_json({"alice", "--with", "bob", "--limit", "3"});
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[2]["state"], "waiting");

  auto table = dorv({"history", "alice", "--with", "bob", "--limit", "2"});
  EXPECT_EQ(table.code, 0);
  auto lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 3u) << table.out;
  EXPECT_TRUE(lines[0].starts_with("TIME")) << lines[0];
  auto none = dorv({"history", "alice", "--grep", "no such text"});
  EXPECT_EQ(none.code, 0);
  EXPECT_NE(none.err.find("no message in alice's history matches"), std::string::npos);
  EXPECT_EQ(dorv({"history", "nobody"}).code, 1);
  EXPECT_EQ(dorv({"history", "alice", "--since", "soon"}).code, 64);
}

}  // namespace
}  // namespace kiv::testing

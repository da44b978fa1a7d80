/*
 * Tests the spool operations against a real database file in a temporary home. Messages go in
 * through spool_message and come out through the counts, peeks and takes, while sql() and scalar()
 * use a separate plain connection to set up states the interface cannot produce and to check what
 * is stored. The cases cover order, deferral, expiry, migration of an older table, damaged rows,
 * failed writes and change detection. Rows and delivered marks stay in the file between steps, so
 * the order of statements within a test matters.
 */
#include "common/spool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/dorvery.h"
#include "common/wall_clock.h"
#include "platform/path_text.h"
#include "test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public kiv::testing::TempHomeValueTest {
 protected:
  fs::path perch() const { return dorvery() / "agent-1"; }
  fs::path spool_file() const { return perch() / "spool.db"; }

  // A failed ASSERT leaves only this helper, so the calling test runs on with the failure
  // recorded.
  void spool(std::string_view from, std::string_view body) {
    auto r = spool_message("agent-1", from, body, dorvery_home());
    ASSERT_TRUE(r) << r.error().message;
  }

  // Runs SQL on the spool file through a connection of the test's own.
  void sql(const std::string& text) {
    // Database::open adds no tables or columns and does no migration, so the SQL meets the file
    // exactly as the spool code left it.
    auto db = Database::open(spool_file());
    ASSERT_TRUE(db) << db.error().message;
    auto r = db->exec(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }

  // Returns the first column of the first row. A query that fails to prepare, gives no row or
  // gives a non-integer yields -1, which no count in these tests expects.
  int64_t scalar(const std::string& query) {
    auto db = Database::open(spool_file());
    auto stmt = db->prepare(query);
    EXPECT_TRUE(stmt) << query;
    if (!stmt || stmt->step().value_or(StepResult::done) != StepResult::row) return -1;
    return stmt->column_int64(0).value_or(-1);
  }

  int64_t count() {
    auto n = count_pending_messages("agent-1", dorvery_home(), unix_time_secs());
    EXPECT_TRUE(n) << n.error().message;
    return n.value_or(-1);
  }

  std::vector<Message> take_pending() {
    auto taken = take_pending_messages("agent-1", dorvery_home());
    EXPECT_TRUE(taken) << taken.error().message;
    // On an error the placeholder message keeps the result from passing for an empty take.
    return taken.value_or(std::vector<Message>{{"<error>", ""}});
  }

  // Reduces a peek to its bodies, in the order the rows were listed, for tests where only presence
  // and order matter.
  std::vector<std::string> peek_bodies() {
    auto rows = peek_messages("agent-1", dorvery_home());
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> bodies;
    for (const auto& row : rows.value_or(std::vector<SpoolRow>{})) bodies.push_back(row.body);
    return bodies;
  }
};

TEST_F(SpoolTest, FirstInsertCreatesThePerchAndTheSpool) {
  // Without this check a directory left by the fixture could pass for one made by the insert.
  ASSERT_FALSE(fs::exists(perch()));
  spool("a-1", "hi");
  EXPECT_TRUE(fs::is_directory(perch()));
  EXPECT_TRUE(fs::is_regular_file(spool_file()));
  EXPECT_TRUE(fs::exists(perch() / ".has-messages"));
  auto rows = peek_messages("agent-1", dorvery_home());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, 1);
  EXPECT_EQ((*rows)[0].from_id, "a-1");
  EXPECT_EQ((*rows)[0].body, "hi");
  // The clock may tick between the insert and this comparison, hence the tolerance of 2 seconds.
  EXPECT_LE(std::abs((*rows)[0].created_at - unix_time_secs()), 2);
  EXPECT_EQ(scalar("SELECT ttl_seconds + delivered + deferred FROM messages"), 0);
}

TEST_F(SpoolTest, ANonAsciiAgentIdNamesItsPerchInUnicode) {
  const std::string id = "caf\xC3\xA9-\xE2\x9C\x93";
  ASSERT_TRUE(spool_message(id, "a-1", "hi", dorvery_home()));
  // The expected path is built through the UTF-8 conversion because a narrow string is not read as
  // UTF-8 for file names on every platform.
  auto perch_path = dorvery() / platform::path_from_utf8(id);
  EXPECT_TRUE(fs::is_regular_file(perch_path / "spool.db"));
  EXPECT_EQ(platform::path_to_utf8(perch_path.filename()), id);
  auto taken = take_pending_messages(id, dorvery_home());
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (std::vector<Message>{{"a-1", "hi"}}));
}

TEST_F(SpoolTest, TakesHandOutInArrivalOrderExactlyOnce) {
  // An empty sender and the agent's own id are both accepted as senders and must come out
  // unchanged.
  spool("", "first");
  spool("a-1", "hi");
  spool("agent-1", "self");
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(take_pending(),
            (std::vector<Message>{{"", "first"}, {"a-1", "hi"}, {"agent-1", "self"}}));
  EXPECT_TRUE(take_pending().empty());
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(peek_bodies().empty());
  // Delivered rows are kept, only marked.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE delivered = 1"), 3);
}

TEST_F(SpoolTest, PeekLeavesEverythingAsItWas) {
  spool("a", "one");
  spool("b", "two");
  EXPECT_EQ(peek_bodies(), (std::vector<std::string>{"one", "two"}));
  // The second peek would come back empty if the first had marked its rows delivered.
  EXPECT_EQ(peek_bodies(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(take_pending().size(), 2u);
}

TEST_F(SpoolTest, TakeWithTimesReturnsTheRowsAsStored) {
  spool("", "plain");
  spool("a-1", "hi");
  // Sets times the clock would not give: id 1 becomes 1001 and id 2 becomes 1002, so the values
  // checked below can only come from the stored rows.
  sql("UPDATE messages SET created_at = 1000 + id");
  auto taken = take_messages_with_times("agent-1", dorvery_home());
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ((*taken)[0].from_id, "");
  EXPECT_EQ((*taken)[0].body, "plain");
  EXPECT_EQ((*taken)[0].created_at, 1001);
  EXPECT_EQ((*taken)[1].from_id, "a-1");
  EXPECT_EQ((*taken)[1].body, "hi");
  EXPECT_EQ((*taken)[1].created_at, 1002);
  EXPECT_EQ(count(), 0);
}

// The bodies of a take's messages.
template <typename Taken>
[[nodiscard]] Result<std::vector<std::string>> bodies_of(const Result<std::vector<Taken>>& taken) {
  if (!taken) return fail(taken.error());
  std::vector<std::string> bodies;
  // Binding each element as a const Message& lets one template serve both the plain and the timed
  // takes.
  for (const Message& m : *taken) bodies.push_back(m.body);
  return bodies;
}

// take_all_messages and take_messages_with_times, as body lists.
const std::pair<const char*, std::function<Result<std::vector<std::string>>(const Home&)>>
    kTakesWithDeferred[] = {
        {"take_all_messages",
         [](const Home& h) { return bodies_of(take_all_messages("agent-1", h)); }},
        {"take_messages_with_times",
         [](const Home& h) { return bodies_of(take_messages_with_times("agent-1", h)); }},
};

TEST_F(SpoolTest, DeferredRowsWaitForTheTakesThatIncludeThem) {
  // Both takes run in turn on the same file, so the second round also meets the rows delivered in
  // the first.
  for (const auto& [name, take] : kTakesWithDeferred) {
    SCOPED_TRACE(name);
    spool("", "deferred");
    spool("", "normal");
    // The delivered = 0 condition confines the change to this round's row; the one from the
    // earlier round has the same body.
    sql("UPDATE messages SET deferred = 1 WHERE body = 'deferred' AND delivered = 0");
    EXPECT_EQ(count(), 1);
    // The deferred row has the lower id, yet the pending take passes over it instead of stopping
    // there.
    EXPECT_EQ(take_pending(), (std::vector<Message>{{"", "normal"}}));
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(peek_bodies(), std::vector<std::string>{"deferred"});
    auto taken = take(dorvery_home());
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(*taken, std::vector<std::string>{"deferred"});
    EXPECT_TRUE(peek_bodies().empty());
  }
}

// One row state and whether it should outlive a purge. With a ttl of 10, age 11 is expired and age
// 10 is not; a ttl of 0 or below never expires. The delivered flag does not protect an expired
// row, it only keeps a row out of the count and the peek.
struct TtlCase {
  int64_t age;  // now - created_at
  int64_t ttl;
  bool delivered;
  bool live;
};

// Expiry is strict: created_at + ttl equal to now is still live.
const TtlCase kTtlCases[] = {
    {11, 10, false, false}, {10, 10, false, true},       {9, 10, false, true},
    {11, 10, true, false},  {100000000, 0, false, true}, {100000000, -5, false, true},
};

TEST_F(SpoolTest, PurgeAndCountShareTheExpiryBoundary) {
  for (const auto& c : kTtlCases) {
    SCOPED_TRACE("age " + std::to_string(c.age) + " ttl " + std::to_string(c.ttl) +
                 (c.delivered ? " delivered" : ""));
    // The boundary is exact to the second: repeat, with a fresh row (a purge
    // in a straddled attempt may have removed it), until no second boundary
    // passed between setting created_at and reading the result.
    for (int attempt = 0; attempt < 5; ++attempt) {
      spool("", "row");
      // Leaves only the row just added, so leftovers from earlier cases or attempts cannot enter
      // the counts.
      sql("DELETE FROM messages WHERE id < (SELECT MAX(id) FROM messages)");
      int64_t before = unix_time_secs();
      sql("UPDATE messages SET ttl_seconds = " + std::to_string(c.ttl) + ", delivered = " +
          std::to_string(c.delivered) + ", created_at = " + std::to_string(before - c.age));
      int64_t counted = count();
      std::vector<std::string> listed = peek_bodies();  // purges first
      int64_t stored = scalar("SELECT COUNT(*) FROM messages");
      // If the clock moved on, the code under test may have seen an age one second higher: a row
      // set to age 10 with ttl 10 would then be 11 and expired. Such an attempt is thrown away
      // before anything is checked.
      if (unix_time_secs() != before) continue;
      EXPECT_EQ(counted, c.live && !c.delivered ? 1 : 0);
      EXPECT_EQ(listed.size(), c.live && !c.delivered ? 1u : 0u);
      // This count ignores the delivered flag, so it shows the purge alone.
      EXPECT_EQ(stored, c.live ? 1 : 0);
      break;
    }
  }
}

TEST_F(SpoolTest, CountDoesNotPurge) {
  spool("", "old");
  // With created_at 0 and a ttl of 1 the row expired long ago whatever the clock says now.
  sql("UPDATE messages SET ttl_seconds = 1, created_at = 0");
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
  // The take purges where the count did not, which is why the stored row is gone afterwards.
  EXPECT_TRUE(take_pending().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(SpoolTest, IdsAreNotReusedAfterAPurge) {
  spool("", "one");
  spool("", "two");
  sql("UPDATE messages SET ttl_seconds = 1, created_at = 0");
  // This peek purges both rows and leaves the table empty, the state in which ids could start
  // over.
  EXPECT_TRUE(peek_bodies().empty());
  spool("", "three");
  auto rows = peek_messages("agent-1", dorvery_home());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // A plain INTEGER PRIMARY KEY would give 1 again in an empty table. Going on to 3 means an id
  // remembered by a reader never comes to name a different message.
  EXPECT_EQ((*rows)[0].id, 3);
}

TEST_F(SpoolTest, AFiveColumnTableGainsDeliveredAndDeferred) {
  // No spool call has run yet, so the directory has to be made by hand before SQLite can create a
  // file in it.
  fs::create_directories(perch());
  sqlite3* raw = nullptr;
  // The raw API builds the older table without passing through the spool code, which would create
  // the current schema.
  ASSERT_EQ(sqlite3_open(platform::path_to_utf8_lossy(spool_file()).c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "from_id TEXT NOT NULL, body TEXT NOT NULL, "
                         "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO messages (from_id, body, created_at) VALUES "
                         "('a-1', 'old one', 5), ('', 'old two', 6);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  // This is the first spool operation on the old file, so it triggers the migration. The scalar
  // calls after it use a plain open and would not add the missing columns themselves: 5 columns
  // plus 2 make the 7 expected.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('messages')"), 7);
  // Old rows must take 0 in both new columns, or they would count as delivered or deferred and
  // never reach a pending take.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0"), 2);
  spool("b", "new");
  EXPECT_EQ(take_pending(),
            (std::vector<Message>{{"a-1", "old one"}, {"", "old two"}, {"b", "new"}}));
  // Migrated once, the file is recorded as current and later opens skip the
  // schema statements.
  EXPECT_EQ(scalar("PRAGMA user_version"), 1);
}

TEST_F(SpoolTest, OpeningACurrentFileAgainChangesNothing) {
  spool("", "kept");
  // Joins the SQL of every schema object into one text, so an added table, index or column would
  // show up as a difference.
  std::string schema_query = "SELECT group_concat(sql, ';') FROM sqlite_master";
  auto schema = [&] {
    auto db = Database::open(spool_file());
    auto stmt = db->prepare(schema_query);
    EXPECT_EQ(stmt->step().value(), StepResult::row);
    return stmt->column_text(0).value_or("");
  };
  std::string before = schema();
  for (int i = 0; i < 2; ++i) {
    auto db = open_spool("agent-1", dorvery_home());
    ASSERT_TRUE(db) << db.error().message;
  }
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('messages')"), 7);
  EXPECT_EQ(scalar("PRAGMA user_version"), 1);
  EXPECT_EQ(peek_bodies(), std::vector<std::string>{"kept"});
}

TEST_F(SpoolTest, RowsThatDoNotDecodeAreLeftUndelivered) {
  spool("", "before");
  // TEXT affinity does not convert a blob, so this body stays a blob and column_text refuses it.
  sql("INSERT INTO messages (from_id, body, created_at) VALUES ('x', x'6869', 1)");
  // Text that does not look like a number is stored as text even in an INTEGER column, so this
  // created_at cannot be read as an integer.
  sql("INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'bad time', 'soon')");
  spool("", "after");
  EXPECT_EQ(peek_bodies(), (std::vector<std::string>{"before", "after"}));
  // The peek returns the time and so drops both odd rows, whereas this take needs only sender and
  // body and can still hand out the row with the bad time.
  EXPECT_EQ(take_pending(),
            (std::vector<Message>{{"", "before"}, {"x", "bad time"}, {"", "after"}}));
  // Only the row with the blob body is left, unmarked because it was never handed out.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE delivered = 0"), 1);
}

// Each update commits on its own, so rows marked before a failed update are
// delivered in the file: they must be handed out, or nobody ever sees them.
TEST_F(SpoolTest, AFailedUpdateHandsOutTheMarkedRowsAndLeavesTheRestPending) {
  spool("", "one");
  spool("", "two");
  spool("", "three");
  // The trigger refuses any update of row 2 alone, so the take marks row 1 and then fails in the
  // middle of its work.
  sql("CREATE TRIGGER no_second BEFORE UPDATE ON messages WHEN old.id = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto taken = take_pending_messages("agent-1", dorvery_home());
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(*taken, (std::vector<Message>{{"", "one"}}));
  // Row 3 would have accepted the update, but the take stops at the first failure, so it stays
  // pending behind row 2.
  EXPECT_EQ(peek_bodies(), (std::vector<std::string>{"two", "three"}));

  // Nothing could be marked: an error, and every row stays pending.
  auto again = take_all_messages("agent-1", dorvery_home());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::database);
  EXPECT_NE(again.error().message.find("refused by test"), std::string::npos);
  EXPECT_EQ(peek_bodies(), (std::vector<std::string>{"two", "three"}));

  sql("DROP TRIGGER no_second");
  // With the trigger gone, both rows come out, which shows that the failed takes lost nothing.
  auto timed = take_messages_with_times("agent-1", dorvery_home());
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->size(), 2u);
}

// Texts stored by another program as TEXT but holding bytes that are not
// UTF-8 are repaired with U+FFFD, never handed out raw.
TEST_F(SpoolTest, TextColumnsThatAreNotUtf8AreRepaired) {
  // Opening the spool creates the table without adding a message, so the row inserted next is the
  // only one.
  ASSERT_TRUE(open_spool("agent-1", dorvery_home()));
  // CAST from a blob to TEXT keeps the bytes as they are, which puts invalid UTF-8 into a value of
  // type TEXT.
  sql("INSERT INTO messages (from_id, body, created_at) "
      "VALUES (CAST(x'62FF' AS TEXT), CAST(x'6869C0AF21' AS TEXT), 1)");
  auto rows = peek_messages("agent-1", dorvery_home());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "b\xEF\xBF\xBD");
  // Each invalid byte gets its own replacement: C0 and AF become two U+FFFD, while the valid bytes
  // around them stay as "hi" and "!".
  EXPECT_EQ((*rows)[0].body, "hi\xEF\xBF\xBD\xEF\xBF\xBD!");
  EXPECT_EQ(take_pending(),
            (std::vector<Message>{{"b\xEF\xBF\xBD", "hi\xEF\xBF\xBD\xEF\xBF\xBD!"}}));
}

TEST_F(SpoolTest, AFailedInsertRaisesNoMarker) {
  spool("", "one");
  // The first insert raised the marker, so it has to go before its absence can say anything about
  // the second.
  fs::remove(perch() / ".has-messages");
  sql("CREATE TRIGGER no_insert BEFORE INSERT ON messages "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto r = spool_message("agent-1", "", "two", dorvery_home());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("refused by test"), std::string::npos);
  EXPECT_FALSE(fs::exists(perch() / ".has-messages"));
}

TEST_F(SpoolTest, AnUnopenableSpoolFailsEveryOperation) {
  // A regular file in place of the directory means the spool can be neither created nor opened.
  kiv::testing::write_file(perch(), "a file where the perch belongs");
  EXPECT_FALSE(spool_message("agent-1", "", "x", dorvery_home()));
  EXPECT_FALSE(take_pending_messages("agent-1", dorvery_home()));
  EXPECT_FALSE(take_all_messages("agent-1", dorvery_home()));
  EXPECT_FALSE(take_messages_with_times("agent-1", dorvery_home()));
  EXPECT_FALSE(count_pending_messages("agent-1", dorvery_home(), unix_time_secs()));
  EXPECT_FALSE(peek_messages("agent-1", dorvery_home()));
  // The failed calls must not have replaced or altered the file that stood in their way.
  EXPECT_EQ(kiv::testing::read_file(perch()), "a file where the perch belongs");
}

TEST_F(SpoolTest, APerchThatCannotBeCreatedIsAnError) {
  kiv::testing::write_file(dorvery() / "blocker", "");
  // The home itself lies at a regular file, so here the directory above the perch is what cannot
  // be made.
  auto r = spool_message("agent-1", "", "x", Home{dorvery() / "blocker"});
  ASSERT_FALSE(r);
}

// A connection held open the way the listener holds its own: its data
// version moves for every change that another connection commits, and only
// for those, so that a quiet spool is told from a written one without a take.
TEST_F(SpoolTest, DataVersionOfAKeptConnectionMovesForEveryOtherWriter) {
  // This connection must stay open for the whole test, as its readings compare only with each
  // other. The helpers below each open their own, which makes them the other writers.
  auto kept = open_spool("agent-1", dorvery_home());
  ASSERT_TRUE(kept);
  auto version = [&] {
    auto v = spool_data_version(*kept);
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : -1;
  };
  const auto fresh = version();
  // Reading the version must not move it, or each poll would look like a new message.
  EXPECT_EQ(version(), fresh);
  spool("", "one");
  const auto written = version();
  EXPECT_NE(written, fresh);
  // Reads, and a take that finds nothing to purge or mark, change nothing.
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(peek_bodies().size(), 1u);
  EXPECT_EQ(version(), written);
  EXPECT_EQ(take_pending().size(), 1u);
  const auto taken = version();
  // Marking a row delivered is a commit too, so a take by another connection moves the version
  // just as an insert does.
  EXPECT_NE(taken, written);
  EXPECT_TRUE(take_pending().empty());
  EXPECT_TRUE(take_all_messages("agent-1", dorvery_home()).value().empty());
  EXPECT_EQ(version(), taken);
  spool("", "two");
  EXPECT_NE(version(), taken);
}

}  // namespace
}  // namespace kiv

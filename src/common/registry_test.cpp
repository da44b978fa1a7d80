/*
 * Drives the registry functions against a real `.registry` file. Rows get in through
 * register_agent or through raw SQL, which can store what register_agent would not, such as
 * foreign pids or a blob address, and are read back by the look-ups and the listing. Each call
 * opens its own connection, so the steps of a test share state only through the file. The failure
 * cases put something unusable at that path, or name a home whose directory does not exist.
 */
#include "common/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "common/dorvery.h"
#include "common/trace.h"
#include "platform/process.h"
#include "test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public kiv::testing::TempHomeValueTest {
 protected:
  // open_registry creates the table first, so an INSERT may be the first step of a test. A failed
  // ASSERT here leaves only this helper: the test is marked failed but runs on.
  void sql(const std::string& text) {
    auto db = open_registry(dorvery_home());
    ASSERT_TRUE(db) << db.error().message;
    auto r = db->exec(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }

  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A failed
  // listing gives an empty vector, but its recorded failure still fails a test that expects no
  // rows.
  std::vector<RegistryRow> rows() {
    auto listed = list_agents(dorvery_home());
    EXPECT_TRUE(listed) << listed.error().message;
    return listed.value_or(std::vector<RegistryRow>{});
  }
};

TEST_F(RegistryTest, RegisterCreatesTheFileAndRecordsTheListener) {
  ASSERT_FALSE(fs::exists(dorvery() / ".registry"));
  // Taken on both sides of the call because the clock may pass to the next second during it: with
  // 09 before and 10 after, either is a right stamp.
  std::string before = pacific_stamp();
  auto r = register_agent("a-1", "127.0.0.1:50731", dorvery_home());
  ASSERT_TRUE(r) << r.error().message;
  std::string after = pacific_stamp();
  EXPECT_TRUE(fs::is_regular_file(dorvery() / ".registry"));

  EXPECT_EQ(lookup_address("a-1", dorvery_home()), "127.0.0.1:50731");
  EXPECT_EQ(lookup_pid("a-1", dorvery_home()), platform::current_pid());
  auto listed = rows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "a-1");
  EXPECT_EQ(listed[0].address, "127.0.0.1:50731");
  EXPECT_EQ(listed[0].pid, platform::current_pid());
  // The stamp is the one taken during registration.
  EXPECT_TRUE(listed[0].started == before || listed[0].started == after) << listed[0].started;
  EXPECT_TRUE(std::regex_match(listed[0].started,
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << listed[0].started;
}

// A row of another agent with the same address is left from a listener that
// died: the port belongs to the one registering now.
TEST_F(RegistryTest, RegisteringRemovesOtherAgentsRowsWithTheSameAddress) {
  // `other` differs from the new address in the last digit of the port only, so the delete has to
  // compare the whole address.
  sql("INSERT INTO agents VALUES ('old', '127.0.0.1:50731', 1, 's'), "
      "('other', '127.0.0.1:50732', 1, 's')");
  ASSERT_TRUE(register_agent("new", "127.0.0.1:50731", dorvery_home()));
  EXPECT_EQ(lookup_address("old", dorvery_home()), std::nullopt);
  EXPECT_EQ(lookup_address("other", dorvery_home()), "127.0.0.1:50732");
  EXPECT_EQ(lookup_address("new", dorvery_home()), "127.0.0.1:50731");
}

TEST_F(RegistryTest, RegisteringAgainReplacesTheRow) {
  ASSERT_TRUE(register_agent("a-1", "127.0.0.1:1000", dorvery_home()));
  // Both registrations come from this process, perhaps within one second. Without these marks an
  // old pid or stamp left in place would look like a fresh one.
  sql("UPDATE agents SET pid = 1, started = 'then'");
  ASSERT_TRUE(register_agent("a-1", "127.0.0.1:2000", dorvery_home()));
  auto listed = rows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].address, "127.0.0.1:2000");
  EXPECT_EQ(listed[0].pid, platform::current_pid());
  EXPECT_NE(listed[0].started, "then");
}

TEST_F(RegistryTest, UnregisterRemovesOnlyItsRowAndMissingIdsSucceed) {
  // Registered in reverse order, so that the listing below shows sorting by id and not insertion
  // order.
  ASSERT_TRUE(register_agent("b", "127.0.0.1:2", dorvery_home()));
  ASSERT_TRUE(register_agent("a", "127.0.0.1:1", dorvery_home()));
  EXPECT_TRUE(unregister_agent("nobody", dorvery_home()));
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[0].id, "a");  // ordered by id
  EXPECT_TRUE(unregister_agent("a", dorvery_home()));
  EXPECT_FALSE(lookup_address("a", dorvery_home()));
  EXPECT_EQ(lookup_address("b", dorvery_home()), "127.0.0.1:2");
}

// `stored` is SQL source pasted into the INSERT, quotes included; `read` is what the look-up and
// the listing must both answer.
struct PidCase {
  std::string stored;
  std::optional<uint32_t> read;
};

// 4294967295 is the largest unsigned 32-bit value; one more must read as absent, not wrap round to
// 0. 'pid' and 12.5 have no lossless integer form, so the column keeps them as text and real.
const PidCase kPidCases[] = {
    {"0", 0u},
    {"4294967295", 4294967295u},
    {"4294967296", std::nullopt},
    {"-1", std::nullopt},
    {"'1234'", 1234u},  // the column's integer affinity converts it on insert
    {"'pid'", std::nullopt},
    {"12.5", std::nullopt},
};

TEST_F(RegistryTest, PidsOutsideTheUnsigned32BitRangeReadAsAbsent) {
  for (const auto& c : kPidCases) {
    SCOPED_TRACE(c.stored);
    // The same id each time, so REPLACE keeps the table at one row through the loop.
    sql("INSERT OR REPLACE INTO agents VALUES ('a-1', '127.0.0.1:1', " + c.stored + ", 's')");
    EXPECT_EQ(lookup_pid("a-1", dorvery_home()), c.read);
    EXPECT_EQ(lookup_address("a-1", dorvery_home()), "127.0.0.1:1");
    auto listed = rows();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].pid, c.read);
  }
}

TEST_F(RegistryTest, ANonTextAddressReadsAsAbsent) {
  // A blob holding the character 1. It satisfies NOT NULL, and text affinity does not convert
  // blobs, so the address is absent while the pid still reads; the listing drops the whole row.
  sql("INSERT INTO agents VALUES ('a-1', x'31', 1, 's')");
  EXPECT_FALSE(lookup_address("a-1", dorvery_home()));
  EXPECT_EQ(lookup_pid("a-1", dorvery_home()), 1u);
  EXPECT_TRUE(rows().empty());
}

TEST_F(RegistryTest, LookupsOfAnUnregisteredAgentAreAbsent) {
  EXPECT_FALSE(lookup_address("a-1", dorvery_home()));
  EXPECT_FALSE(lookup_pid("a-1", dorvery_home()));
}

TEST_F(RegistryTest, AnUnopenableRegistryIsAbsentForLookupsAndAnErrorOtherwise) {
  // A directory in the file's place defeats the read-only open and the full open behind it.
  fs::create_directory(dorvery() / ".registry");
  EXPECT_FALSE(lookup_address("a-1", dorvery_home()));
  EXPECT_FALSE(lookup_pid("a-1", dorvery_home()));
  EXPECT_FALSE(register_agent("a-1", "127.0.0.1:1", dorvery_home()));
  EXPECT_FALSE(unregister_agent("a-1", dorvery_home()));
  EXPECT_FALSE(list_agents(dorvery_home()));
}

// Look-ups read without writing where they can and fall back to a full open
// where they cannot, so they answer in every state a registry file is found in.
TEST_F(RegistryTest, LookupsAnswerWhateverStateTheFileIsIn) {
  const fs::path file = dorvery() / ".registry";
  struct Case {
    const char* state;
    std::function<void()> make;
    bool registered;
  };
  const std::vector<Case> cases = {
      {"no file", [] {}, false},
      {"an empty file", [&] { kiv::testing::write_file(file, ""); }, false},
      {"a table and no version",
       [&] {
         sql("CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
             "pid INTEGER NOT NULL, started TEXT NOT NULL)");
         sql("PRAGMA user_version=0");
         sql("INSERT INTO agents VALUES ('a-1', '127.0.0.1:7', 7, 'x')");
       },
       true},
      {"a current file", [&] { ASSERT_TRUE(register_agent("a-1", "127.0.0.1:7", dorvery_home())); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The write-ahead files go too, so that nothing of the previous case reaches the next one.
    // Removing a file that is not there is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(file.string() + suffix));
    c.make();
    // The pass without a kept connection comes first: open_registry sets the file up, so opening
    // one earlier would change the state before a look-up had met it.
    for (bool kept_open : {false, true}) {
      std::optional<Database> kept;
      if (kept_open) kept.emplace(open_registry(dorvery_home()).value());
      EXPECT_EQ(lookup_address("a-1", dorvery_home()).has_value(), c.registered);
      EXPECT_EQ(lookup_pid("a-1", dorvery_home()).has_value(), c.registered);
      const RegistryEntry entry = lookup_entry("a-1", dorvery_home());
      EXPECT_EQ(entry.address, lookup_address("a-1", dorvery_home()));
      EXPECT_EQ(entry.pid, lookup_pid("a-1", dorvery_home()));
      EXPECT_EQ(rows().size(), c.registered ? 1u : 0u);
    }
    auto db = open_registry(dorvery_home());
    ASSERT_TRUE(db);
    // Whatever the start, a full open ends with the version recorded; -1 makes an unreadable
    // version fail the comparison.
    EXPECT_EQ(db->schema_version().value_or(-1), 1);
  }
}

TEST_F(RegistryTest, DeadRowCleanUpLeavesANewListenersRow) {
  ASSERT_TRUE(register_agent("a-1", "127.0.0.1:1", dorvery_home()));  // our own pid
  uint32_t own = platform::current_pid();
  // A pid that is not the row's stands in for the dead listener: the delete matches nothing, yet
  // succeeds.
  ASSERT_TRUE(unregister_dead_agent("a-1", own + 1, dorvery_home()));
  EXPECT_EQ(lookup_address("a-1", dorvery_home()), "127.0.0.1:1");
  ASSERT_TRUE(unregister_dead_agent("a-1", own, dorvery_home()));
  EXPECT_EQ(lookup_address("a-1", dorvery_home()), std::nullopt);
}

TEST_F(RegistryTest, TheDorveryDirectoryIsNeverCreated) {
  // SQLite creates a missing file but not its parent directory, so the look-up's fall-back to a
  // full open fails as well.
  const Home missing{home() / "missing"};
  EXPECT_FALSE(register_agent("a-1", "127.0.0.1:1", missing));
  EXPECT_FALSE(lookup_address("a-1", missing));
  EXPECT_FALSE(fs::exists(dorvery_dir(missing)));
}

TEST_F(RegistryTest, AFileThatIsNoDatabaseIsAbsentForLookups) {
  // Unlike the empty file above, which SQLite takes for a new database, these bytes lack its
  // header, so registering fails instead of overwriting them.
  kiv::testing::write_file(dorvery() / ".registry", std::string(4096, 'x'));
  EXPECT_FALSE(lookup_address("a-1", dorvery_home()));
  EXPECT_FALSE(register_agent("a-1", "127.0.0.1:1", dorvery_home()));
}

}  // namespace
}  // namespace kiv

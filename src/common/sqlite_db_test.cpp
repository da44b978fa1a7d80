#include "common/sqlite_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <optional>
#include <string>

#include "test_support.h"

namespace kiv {
namespace {

// The value of one SQL expression, read back through each column accessor.
struct ColumnCase {
  std::string expression;
  std::optional<int64_t> as_int64;
  std::optional<uint32_t> as_uint32;
  std::optional<std::string> as_text;
};

const ColumnCase kColumnCases[] = {
    {"0", 0, 0u, std::nullopt},
    {"4294967295", 4294967295, 4294967295u, std::nullopt},
    {"4294967296", 4294967296, std::nullopt, std::nullopt},
    {"-1", -1, std::nullopt, std::nullopt},
    {"9223372036854775807", std::numeric_limits<int64_t>::max(), std::nullopt, std::nullopt},
    {"1.0", std::nullopt, std::nullopt, std::nullopt},
    {"NULL", std::nullopt, std::nullopt, std::nullopt},
    {"'42'", std::nullopt, std::nullopt, "42"},
    {"''", std::nullopt, std::nullopt, ""},
    {"'a' || char(0) || 'b'", std::nullopt, std::nullopt, std::string("a\0b", 3)},
    {"x'6869'", std::nullopt, std::nullopt, std::nullopt},  // a blob is not text
};

class DatabaseTest : public ::testing::Test {
 protected:
  kiv::testing::TempDir dir_;
  Database open() {
    auto db = Database::open(dir_.path() / "t.db");
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
  }
};

TEST_F(DatabaseTest, ColumnsConvertOnlyFromTheirOwnStorageClass) {
  auto db = open();
  for (const auto& c : kColumnCases) {
    SCOPED_TRACE(c.expression);
    auto stmt = db.prepare("SELECT " + c.expression);
    ASSERT_TRUE(stmt) << stmt.error().message;
    ASSERT_EQ(stmt->step().value(), StepResult::row);
    EXPECT_EQ(stmt->column_int64(0), c.as_int64);
    EXPECT_EQ(stmt->column_uint32(0), c.as_uint32);
    EXPECT_EQ(stmt->column_text(0), c.as_text);
    EXPECT_EQ(stmt->step().value(), StepResult::done);
  }
}

TEST_F(DatabaseTest, BoundParametersRoundTrip) {
  auto db = open();
  auto stmt = db.prepare("SELECT ?1, ?2");
  ASSERT_TRUE(stmt);
  std::string text = "caf\xC3\xA9 \n with ' quote";
  ASSERT_TRUE(stmt->bind_text(1, text));
  ASSERT_TRUE(stmt->bind_int64(2, -7));
  ASSERT_EQ(stmt->step().value(), StepResult::row);
  EXPECT_EQ(stmt->column_text(0), text);
  EXPECT_EQ(stmt->column_int64(1), -7);
}

TEST_F(DatabaseTest, FailuresAreDatabaseErrorsWithSqlitesText) {
  auto db = open();
  auto bad = db.prepare("SELEKT 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::database);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;

  auto exec = db.exec("CREATE TABLE t (a INTEGER NOT NULL); INSERT INTO t VALUES (NULL)");
  ASSERT_FALSE(exec);
  EXPECT_NE(exec.error().message.find("NOT NULL"), std::string::npos) << exec.error().message;

  auto insert = db.prepare("INSERT INTO t VALUES (NULL)");
  ASSERT_TRUE(insert);
  auto run = insert->run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, ErrorKind::database);

  EXPECT_FALSE(db.prepare("   "));  // no statement at all
  auto bind = db.prepare("SELECT ?1");
  ASSERT_TRUE(bind);
  EXPECT_FALSE(bind->bind_int64(2, 1));  // no such parameter
}

TEST_F(DatabaseTest, OpenFailsWhenTheDirectoryIsMissing) {
  auto db = Database::open(dir_.path() / "missing" / "t.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, ErrorKind::database);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
}

TEST_F(DatabaseTest, ConnectionSettingsGiveWalAndBusyTimeout) {
  auto db = open();
  ASSERT_TRUE(db.use_connection_settings());
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_EQ(mode->step().value(), StepResult::row);
  EXPECT_EQ(mode->column_text(0), "wal");
  auto timeout = db.prepare("PRAGMA busy_timeout");
  ASSERT_EQ(timeout->step().value(), StepResult::row);
  EXPECT_EQ(timeout->column_int64(0), 5000);
}

// A connection that finds the file locked sleeps between its tries. The
// library must sleep as briefly as asked: one built without knowing that the
// system has usleep rounds every pause up to a whole second, so a lock held
// for a moment costs a second and a timeout under a second never waits at
// all. sqlite3_sleep answers with the pause it asked the system for.
TEST(SqliteBuild, ShortPausesAreNotRoundedUpToASecond) { EXPECT_EQ(sqlite3_sleep(1), 1); }

TEST_F(DatabaseTest, StatementsMayOutliveTheirMovedConnection) {
  auto db = open();
  auto stmt = db.prepare("SELECT 1");
  ASSERT_TRUE(stmt);
  Database moved = std::move(db);
  ASSERT_EQ(stmt->step().value(), StepResult::row);
  EXPECT_EQ(stmt->column_int64(0), 1);
}

}  // namespace
}  // namespace kiv

// File names that SQLite would read as URIs exist only where ':' and '?' may
// stand in a file name.
#include "common/sqlite_db.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Restores the working directory on destruction.
class ScopedCurrentPath {
 public:
  explicit ScopedCurrentPath(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedCurrentPath() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(DatabasePathTest, ARelativePathThatLooksLikeAUriIsAPlainFile) {
  kiv::testing::TempDir dir;
  fs::create_directory(dir.path() / "file:sub");
  ScopedCurrentPath cwd(dir.path());
  // Read as a URI this would be "sub/x.db" opened read-only in memory.
  fs::path name = "file:sub/x.db?mode=memory&cache=shared";
  {
    auto db = Database::open(name);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE t (a); INSERT INTO t VALUES (1)"));
  }
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "file:sub" / "x.db?mode=memory&cache=shared"));
  EXPECT_FALSE(fs::exists(dir.path() / "sub"));
  auto again = Database::open(dir.path() / name);
  ASSERT_TRUE(again);
  auto stmt = again->prepare("SELECT a FROM t");
  ASSERT_TRUE(stmt) << stmt.error().message;
  ASSERT_EQ(stmt->step().value(), StepResult::row);
  EXPECT_EQ(stmt->column_int64(0), 1);
}

TEST(DatabasePathTest, PercentSignsAndHashesStayAsTheyAre) {
  kiv::testing::TempDir dir;
  auto file = dir.path() / "a%20b#c.db";
  ASSERT_TRUE(Database::open(file));
  EXPECT_TRUE(fs::is_regular_file(file));
}

}  // namespace
}  // namespace kiv

#include "common/file_util.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace kiv {
namespace {

TEST(FileUtil, WholeFileReadsBytesAndAnswersAbsentForWhatIsNoFile) {
  kiv::testing::TempDir dir;
  auto file = dir.path() / "f";
  std::string bytes("a\0b\xFF", 4);
  ASSERT_TRUE(write_whole_file(file, bytes));
  EXPECT_EQ(read_whole_file(file), bytes);
  EXPECT_EQ(read_whole_file(dir.path() / "missing"), std::nullopt);
  // A directory in a file's place is an answer, not an exception.
  EXPECT_NO_THROW(EXPECT_EQ(read_whole_file(dir.path()), std::nullopt));
  EXPECT_FALSE(write_whole_file(dir.path() / "missing" / "f", "x"));
}

}  // namespace
}  // namespace kiv

#include "platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_support.h"

namespace kiv::platform {
namespace {

using kiv::testing::read_file;
using kiv::testing::write_file;

// The C runtime's streams open files without delete sharing, so a reader of
// the alarm file makes a replacing rename fail while it holds the file.
TEST(Win32Files, ReplaceWaitsOutAReaderThatHoldsTheTarget) {
  kiv::testing::TempDir dir;
  auto target = dir.path() / "pulse.json";
  auto from = dir.path() / "pulse.json.tmp";
  write_file(target, "old");
  write_file(from, "new");
  std::ifstream reader(target, std::ios::binary);
  ASSERT_TRUE(reader.good());
  std::thread closer([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reader.close();
  });
  auto replaced = replace_file(from, target);
  closer.join();
  EXPECT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(read_file(target), "new");
}

TEST(Win32Files, ReplaceGivesUpOnATargetThatStaysHeld) {
  kiv::testing::TempDir dir;
  auto target = dir.path() / "held.json";
  auto from = dir.path() / "held.json.tmp";
  write_file(target, "old");
  write_file(from, "new");
  std::ifstream reader(target, std::ios::binary);
  auto replaced = replace_file(from, target);
  EXPECT_FALSE(replaced);
  reader.close();
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(read_file(from), "new");
}

}  // namespace
}  // namespace kiv::platform

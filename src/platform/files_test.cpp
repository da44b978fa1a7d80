/*
 * Exercises file replacement, flushing, private folder creation and file locks against real files,
 * each test in a temporary folder of its own. The lock tests pit a held FileLock against a second
 * taker, first a thread, then a child process, then a call with a time limit. Each checks that the
 * taker stays out while the lock is held and gets in once it is released.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/child_process.h"
#include "test_support.h"

namespace kiv::platform {
namespace {

using kiv::testing::read_file;
using kiv::testing::write_file;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PlatformFiles, ReplaceFileReplacesAnExistingFile) {
  kiv::testing::TempDir dir;
  write_file(dir.path() / "new", "fresh");
  write_file(dir.path() / "old", "stale content");
  ASSERT_TRUE(replace_file(dir.path() / "new", dir.path() / "old"));
  EXPECT_EQ(read_file(dir.path() / "old"), "fresh");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new"));
  // The first call moved "new" away, so a repeat has no source and must fail.
  EXPECT_FALSE(replace_file(dir.path() / "new", dir.path() / "old"));
}

TEST(PlatformFiles, FlushFileNeedsAnExistingFile) {
  kiv::testing::TempDir dir;
  write_file(dir.path() / "data", "x");
  EXPECT_TRUE(flush_file(dir.path() / "data"));
  EXPECT_FALSE(flush_file(dir.path() / "missing"));
}

TEST(PlatformFiles, CreatePrivateDirectoriesMakesEveryMissingLevel) {
  kiv::testing::TempDir dir;
  auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_private_directories(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(create_private_directories(deep));  // existing is success
  write_file(dir.path() / "file", "x");
  EXPECT_FALSE(create_private_directories(dir.path() / "file"));
  // A plain file cannot be a parent folder, so creation has to fail here too.
  EXPECT_FALSE(create_private_directories(dir.path() / "file" / "below"));
}

TEST(PlatformFiles, FileLockExcludesAnotherThreadUntilReleased) {
  kiv::testing::TempDir dir;
  auto path = dir.path() / "lock";
  auto held = FileLock::acquire(path);
  ASSERT_TRUE(held) << held.error().message;
  std::atomic<bool> taken = false;
  std::thread other([&] {
    auto lock = FileLock::acquire(path);
    taken = lock.has_value();
  });
  // Gives the other thread time to reach its acquire, which should still be blocked at the check.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(taken);
  *held = FileLock::acquire(dir.path() / "other-lock").value();  // releases the first
  other.join();
  EXPECT_TRUE(taken);
}

TEST(PlatformFiles, FileLockExcludesAnotherProcessUntilReleased) {
  kiv::testing::TempDir dir;
  auto path = dir.path() / "lock";
  std::optional<FileLock> held = FileLock::acquire(path).value();
  auto child = ChildProcess::start({.exe = kiv::testing::sibling_executable("kiv_probe"),
                                    .args = {"lock", path.string()},
                                    .pipe_stdin = true});
  ASSERT_TRUE(child) << child.error().message;
  // No line within 300 ms means the child is still waiting for the lock.
  EXPECT_EQ(child->read_stdout_line(milliseconds(300)), std::nullopt);
  held.reset();
  EXPECT_EQ(child->read_stdout_line(seconds(10)), "locked");
  // Now the child holds it and we wait for it.
  std::atomic<bool> taken = false;
  std::thread waiter([&] { taken = FileLock::acquire(path).has_value(); });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(taken);
  // End of input is the child's cue to exit, which frees the lock for the waiter.
  child->close_stdin();
  EXPECT_EQ(child->wait(seconds(10)), 0);
  // Joining first ensures that the waiter has stored its result before it is read.
  waiter.join();
  EXPECT_TRUE(taken);
}

TEST(PlatformFiles, BoundedLockGivesUpWhileAnotherHolderKeepsIt) {
  kiv::testing::TempDir dir;
  auto path = dir.path() / "lock";
  std::optional<FileLock> held = FileLock::acquire(path).value();
  // The second acquire comes from the same thread, so waiting without a limit would hang the test.
  auto late = FileLock::acquire_within(path, std::chrono::milliseconds(50));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::timed_out);
  held.reset();
  EXPECT_TRUE(FileLock::acquire_within(path, std::chrono::milliseconds(50)));
}

TEST(PlatformFiles, FileLockFailsWhenTheFileCannotBeOpened) {
  kiv::testing::TempDir dir;
  // Acquiring creates a missing lock file, but not the folder it belongs in.
  EXPECT_FALSE(FileLock::acquire(dir.path() / "missing-dir" / "lock"));
}

}  // namespace
}  // namespace kiv::platform

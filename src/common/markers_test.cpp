/*
 * Checks the marker operations against real files in temporary folders: what each one creates,
 * removes and leaves alone. The fixture's tests work below a temporary home, where perch only
 * gives a path and agent_perch also creates the folder, without which the setters write nothing.
 * The two plain tests need no home, since the operations take any folder as a perch. Results are
 * read back both through the operations and straight from the file system, so a wrong marker name
 * would show.
 */
#include "common/markers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::read_file;
using kiv::testing::TempDir;
using kiv::testing::TempHomeValueTest;
using kiv::testing::write_file;

// Uses the same lookup as is_idle_ready and stop_requested, so a directory counts as present;
// tests that care about the kind ask is_regular_file or is_directory as well.
bool present(const fs::path& path) { return entry_exists(path); }

class MarkersTest : public TempHomeValueTest {
 protected:
  // May be called repeatedly within a test: create_directories accepts an existing folder and
  // keeps its contents.
  fs::path agent_perch() {
    fs::path path = TempHomeValueTest::perch("agent");
    fs::create_directories(path);
    return path;
  }
};

TEST_F(MarkersTest, MarkersForAMissingPerchAreDropped) {
  set_idle_ready(perch("ghost"));
  set_has_messages(perch("ghost"));
  clear_idle_ready(perch("ghost"));
  EXPECT_FALSE(is_idle_ready(perch("ghost")));
  EXPECT_FALSE(present(home() / "dorvery" / "ghost"));
}

TEST_F(MarkersTest, IdleReadyIsOneEmptyFile) {
  const fs::path marker = agent_perch() / ".idle-ready";
  clear_idle_ready(perch("agent"));  // nothing to remove
  EXPECT_FALSE(is_idle_ready(perch("agent")));
  // Starting from a file with content makes the size check below prove that setting the marker
  // cuts an existing file to zero length.
  write_file(marker, "left by someone else");
  set_idle_ready(perch("agent"));
  set_idle_ready(perch("agent"));
  EXPECT_TRUE(is_idle_ready(perch("agent")));
  EXPECT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
  clear_idle_ready(perch("agent"));
  EXPECT_FALSE(is_idle_ready(perch("agent")));
}

// Windows refuses to remove a file that another process holds open; the
// listener writing .idle-ready while a hook clears it must not leave the
// marker behind.
TEST_F(MarkersTest, IdleReadyHeldOpenElsewhereIsStillCleared) {
  const fs::path marker = agent_perch() / ".idle-ready";
  for (int round = 0; round < 3; ++round) {
    // Without this signal the clear could run before the holder opens the file, which would then
    // create the marker afterwards and fail the check.
    std::promise<void> opened;
    std::thread holder([&] {
      std::ofstream out(marker, std::ios::binary | std::ios::trunc);
      opened.set_value();
      std::this_thread::sleep_for(30ms);
    });
    opened.get_future().wait();
    clear_idle_ready(perch("agent"));
    // The check waits until the holder has closed the file, because on Windows a removal may take
    // effect only at the last close.
    holder.join();
    EXPECT_FALSE(is_idle_ready(perch("agent"))) << "round " << round;
    // The name must be usable again right after the removal; this also leaves a marker for the
    // next round's holder to open.
    set_idle_ready(perch("agent"));
    EXPECT_TRUE(is_idle_ready(perch("agent"))) << "round " << round;
  }
}

TEST_F(MarkersTest, HasMessagesIsWrittenEmpty) {
  const fs::path marker = agent_perch() / ".has-messages";
  set_has_messages(perch("agent"));
  EXPECT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
}

TEST(Markers, StopMarkerIsLookedUpInTheGivenDorvery) {
  TempDir dorvery;
  fs::create_directories(dorvery.path() / "a");
  fs::create_directories(dorvery.path() / "b" / ".stop");
  write_file(dorvery.path() / "a" / ".stop", "any content");
  EXPECT_TRUE(stop_requested(dorvery.path() / "a"));
  EXPECT_TRUE(stop_requested(dorvery.path() / "b"));  // a directory counts too
  EXPECT_FALSE(stop_requested(dorvery.path() / "c"));

  clear_stop(dorvery.path() / "a");
  clear_stop(dorvery.path() / "c");  // nothing to remove
  EXPECT_FALSE(stop_requested(dorvery.path() / "a"));
  EXPECT_TRUE(present(dorvery.path() / "a"));
  // Only files are removed; a directory of that name is not ours to delete.
  clear_stop(dorvery.path() / "b");
  EXPECT_TRUE(fs::is_directory(dorvery.path() / "b" / ".stop"));
}

TEST_F(MarkersTest, PurgeInboxRemovesOnlyMsgFiles) {
  const fs::path inbox = agent_perch() / "inbox";
  // A directory whose name matches: purge_inbox passes it to remove_file, which leaves directories
  // in place.
  fs::create_directories(inbox / "d.msg");
  for (const char* name : {"a.msg", "b.MSG", "c.msg.bak", ".msg", "e.f.msg", "msg"})
    write_file(inbox / name, "x");
  purge_inbox(agent_perch());
  for (const char* gone : {"a.msg", "e.f.msg"}) EXPECT_FALSE(present(inbox / gone)) << gone;
  for (const char* kept : {"b.MSG", "c.msg.bak", ".msg", "msg"})
    EXPECT_TRUE(fs::is_regular_file(inbox / kept)) << kept;
  EXPECT_TRUE(fs::is_directory(inbox / "d.msg"));
}

TEST_F(MarkersTest, PurgeInboxWithoutADirectoryDoesNothing) {
  purge_inbox(agent_perch());
  purge_inbox(agent_perch() / "missing");
  // Listing a plain file as a directory fails, so purge_inbox returns before its loop.
  write_file(agent_perch() / "inbox", "a file, not a directory");
  purge_inbox(agent_perch());
  EXPECT_TRUE(fs::is_regular_file(agent_perch() / "inbox"));
}

TEST_F(MarkersTest, ResetPerchLeavesNoMarker) {
  // The names reset_perch removes; .stop is not among them, so a pending stop request outlasts a
  // reset.
  const char* markers[] = {"ready", "poison", ".idle-ready", ".has-messages"};
  for (const char* marker : markers) write_file(agent_perch() / marker, "");
  write_file(agent_perch() / "info.json", "{}");
  write_file(agent_perch() / "spool.db", "db");
  fs::create_directories(agent_perch() / "inbox");
  write_file(agent_perch() / "inbox" / "1.msg", "one");
  write_file(agent_perch() / "inbox" / "2.msg", "two");
  reset_perch(agent_perch());
  for (const char* marker : markers) EXPECT_FALSE(present(agent_perch() / marker)) << marker;
  EXPECT_FALSE(present(agent_perch() / "inbox" / "1.msg"));
  EXPECT_FALSE(present(agent_perch() / "inbox" / "2.msg"));
  EXPECT_TRUE(fs::is_directory(agent_perch() / "inbox"));
  EXPECT_EQ(read_file(agent_perch() / "info.json"), "{}");
  EXPECT_EQ(read_file(agent_perch() / "spool.db"), "db");
}

TEST_F(MarkersTest, ResetPerchWithoutInbox) {
  write_file(agent_perch() / "ready", "");
  write_file(agent_perch() / ".idle-ready", "");
  reset_perch(agent_perch());
  EXPECT_FALSE(present(agent_perch() / "ready"));
  EXPECT_FALSE(present(agent_perch() / ".idle-ready"));
  // Nothing is expected afterwards: the call passes by returning without an exception.
  reset_perch(agent_perch() / "not-there");
}

TEST(Markers, MsgExtension) {
  // The last dot decides, unless it is the first character: "..msg" has it at index 1 and counts,
  // ".msg" at index 0 does not, and "a." leaves an empty extension.
  const std::pair<const char*, bool> cases[] = {
      {"a.msg", true}, {"x.y.msg", true}, {"..msg", true},      {".msg", false},
      {"msg", false},  {"a.MSG", false},  {"a.msg.bak", false}, {"a.", false},
      {"", false},     {"a.msgx", false}, {"amsg", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(has_msg_extension(name), expected) << name;
}

}  // namespace
}  // namespace kiv

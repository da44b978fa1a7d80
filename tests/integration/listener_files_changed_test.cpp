// Files changed under a running listener: the spool's side files removed,
// the registry deleted or its row removed, a spool damaged and then deleted.
// The listener notices at its periodic file check and goes on as if it had
// just started: queued messages arrive, its row is back, and a damaged spool
// holds nothing up.
#include <gtest/gtest.h>

#include <functional>
#include <system_error>
#include <thread>

#include "common/registry.h"
#include "common/sender.h"
#include "common/spool.h"
#include "platform/system_kind.h"
#include "reliability_support.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgent = "target";
// Past the listener's periodic file check (3 s) with room for a loaded machine.
constexpr auto kFileCheckBound = 10s;

// Removes `path`; false where the platform refuses because a listener holds
// the file open (Windows, where a removal can also stay pending while it is
// open). Elsewhere a removal that succeeded is final, even when a listener
// makes the file anew at once.
bool remove_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return !ec && (!platform::kWindows || !fs::exists(path));
}

class FilesChanged : public ReliabilityTest {
 protected:
  std::optional<platform::ChildProcess> listener_;
  EventTally tally_;

  void SetUp() override { listener_ = start_serving_listener(kAgent); }

  bool wait_for_message(const std::string& body, std::chrono::seconds limit = kFileCheckBound) {
    auto deadline = platform::mono_now() + limit;
    while (platform::mono_now() < deadline) {
      tally_.take_lines(*listener_, 50ms);
      if (tally_.messages.contains(body)) return true;
    }
    return false;
  }

  fs::path spool() const { return perch(kAgent) / "spool.db"; }

  // A message that goes through the spool, as a sender's fall-back writes it.
  void queue(const std::string& body) {
    ASSERT_TRUE(spool_message(kAgent, "bob", body, dorvery_home())) << body;
  }
};

// The listener's kept spool connection still maps the removed shared-memory
// file; senders make a new one, whose writes the old view never shows.
TEST_F(FilesChanged, SpoolSideFilesRemovedStillDeliverQueuedMessages) {
  queue("before the removal");
  ASSERT_TRUE(wait_for_message("before the removal"));
  struct Case {
    const char* name;
    std::vector<const char*> sides;
  };
  for (const Case& c : {Case{"shm", {"-shm"}}, Case{"both", {"-shm", "-wal"}}}) {
    bool removed = true;
    for (const char* side : c.sides) removed = remove_entry(spool().string() + side) && removed;
    if (!removed) GTEST_SKIP() << "an open spool's side files cannot be removed here";
    const std::string body = std::string("queued after removing ") + c.name;
    queue(body);
    EXPECT_TRUE(wait_for_message(body)) << c.name << ": " << listener_->stderr_so_far();
  }
  EXPECT_FALSE(listener_->wait(0ms).has_value());
}

// A registry that lost the listener's row, or was deleted, gets the row
// again, so that "dorv agents" and "dorv send --all" find the listener.
TEST_F(FilesChanged, RegistryRowRemovedIsRegisteredAgain) {
  ASSERT_TRUE(unregister_agent(kAgent, dorvery_home()));
  EXPECT_TRUE(wait_until([&] { return lookup_pid(kAgent, dorvery_home()) == listener_->pid(); },
                         kFileCheckBound));
}

TEST_F(FilesChanged, RegistryDeletedIsRegisteredAgain) {
  const fs::path registry = dorvery() / ".registry";
  bool removed = true;
  for (const char* side : {"", "-wal", "-shm"})
    removed = remove_entry(registry.string() + side) && removed;
  if (!removed) GTEST_SKIP() << "an open registry cannot be removed here";
  EXPECT_TRUE(wait_until([&] { return lookup_pid(kAgent, dorvery_home()) == listener_->pid(); },
                         kFileCheckBound));
  EXPECT_EQ(run_dorv({"send", "--all", "--from", "bob", "to all"}), 0);
  EXPECT_TRUE(wait_for_message("to all"));
}

// A file that the listener keeps open cannot be removed on Windows; it is
// then emptied and overwritten in place, which its sharing allows.
void damage(const fs::path& file, uint32_t seed) {
  for (const char* side : {"", "-wal", "-shm"}) {
    const fs::path path = file.string() + side;
    std::error_code ec;
    if (!fs::remove(path, ec) && ec && *side != '\0') fs::resize_file(path, 0, ec);
  }
  write_file(file, random_bytes(seed, 4096));
}

// A damaged spool holds no live message up, neither before the listener's
// file check has found the damage nor after: each of a few messages sent one
// after another reaches the idle agent, all of them within the bound that
// one would have taken before. Once the damaged file is deleted, messages
// queued in the new spool arrive.
TEST_F(FilesChanged, DamagedSpoolHoldsNothingUpAndItsRemovalIsFollowed) {
  damage(spool(), 7);
  for (const char* round : {"at once", "after a file check"}) {
    const auto started = platform::mono_now();
    for (int i = 0; i < 3; ++i) {
      const std::string body = std::string(round) + " " + std::to_string(i);
      EXPECT_EQ(deliver_message_reporting(kAgent, "bob", body, dorvery_home()),
                DeliveryOutcome::sent)
          << body;
    }
    EXPECT_TRUE(wait_for_message(std::string(round) + " 2", 5s));
    EXPECT_LT(platform::mono_now() - started, 5s) << round;
    std::this_thread::sleep_for(4s);  // past the file check, which finds the damage
  }

  bool removed = true;
  for (const char* side : {"", "-wal", "-shm"})
    removed = remove_entry(spool().string() + side) && removed;
  ASSERT_TRUE(removed) << "the damaged spool could not be deleted";
  queue("queued after the damage went");
  EXPECT_TRUE(wait_for_message("queued after the damage went")) << listener_->stderr_so_far();
}

}  // namespace
}  // namespace kiv::testing

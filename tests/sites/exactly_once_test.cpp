// Exactly once under faults, counted message by message: several senders on
// one site, one agent on another, and the bridge or the broker taken away
// while the messages flow. Every message must reach the agent once, in the
// order its sender sent it, and none may be reported stored and then lost.
#include <gtest/gtest.h>

#include <thread>

#include "cluster_fixture.h"
#include "common/markers.h"
#include "event_lines.h"
#include "message_flow.h"
#include "site_fixture.h"

namespace kiv::testing {
namespace {

class ExactlyOnceTest : public TwoSitesTest {
 protected:
  void SetUp() override {
    TwoSitesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bob_ = &site("buildbox").listen("bob");
  }

  platform::ChildProcess* bob_ = nullptr;
  EventLog log_;
};

TEST_F(ExactlyOnceTest, TheReceivingBridgeKilledMidDeliveryAndRestarted) {
  auto& buildbox = site("buildbox");
  Outcomes out;
  auto senders = start_senders(site("laptop"), "bob@buildbox", out, 0ms);
  for (int kill_at : {150, 500, 800}) {
    ASSERT_TRUE(eventually(
        [&] {
          log_.take(*bob_);
          return messages(log_) >= kill_at;
        },
        60s))
        << "only " << messages(log_) << " messages came";
    // Not at the moment a message was seen but somewhere in a later
    // delivery, between the bridge's record of an id and its outcome too.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * kill_at % 200));
    buildbox.kill_bridge();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(buildbox.start_bridge());
  }
  expect_every_message_once(senders, out, log_, *bob_, 90s);
}

// bob busy for a while (his messages wait in his spool), then gone (no
// listener: they are spooled), then back, and restarted at once later.
TEST_F(ExactlyOnceTest, TheRemoteAgentBusyGoneAndRestartedWhileMessagesFlow) {
  auto& buildbox = site("buildbox");
  const auto perch = buildbox.home() / "dorvery" / "bob";
  Outcomes out;
  auto senders = start_senders(site("laptop"), "bob@buildbox", out, 20ms);
  const auto until_seen = [&](int count) {
    return eventually(
        [&] {
          log_.take(*bob_);
          return messages(log_) >= count;
        },
        90s);
  };
  const auto stop_bob = [&] {
    auto ended = buildbox.stop_listener("bob");
    ASSERT_TRUE(ended);
    log_.take(*ended);
  };
  ASSERT_TRUE(until_seen(150)) << "only " << messages(log_) << " messages came";
  clear_idle_ready(perch);
  std::this_thread::sleep_for(3s);
  set_idle_ready(perch);
  ASSERT_TRUE(until_seen(400)) << "only " << messages(log_) << " messages came";
  stop_bob();
  std::this_thread::sleep_for(3s);
  bob_ = &buildbox.listen("bob");
  ASSERT_TRUE(until_seen(700)) << "only " << messages(log_) << " messages came";
  stop_bob();
  bob_ = &buildbox.listen("bob");
  expect_every_message_once(senders, out, log_, *bob_, 90s);
}

TEST_F(ExactlyOnceTest, TheBrokerStoppedForTwentySecondsWhileSendersQueue) {
  Outcomes out;
  auto senders = start_senders(site("laptop"), "bob@buildbox", out, 60ms);
  ASSERT_TRUE(eventually([&] { return out.done >= 150; }, 60s));
  server().stop();
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(server().start());
  expect_every_message_once(senders, out, log_, *bob_, 120s);
  std::lock_guard guard(out.lock);
  EXPECT_GT(out.counts["queued"], 0) << "the outage queued nothing";
  EXPECT_GT(out.counts["stored"], 0);
}

TEST_F(ClusterSitesTest, OneNodeOfThreeKilledWhileMessagesFlow) {
  make_sites(all_urls(), all_urls());
  if (HasFatalFailure()) return;
  auto& bob = buildbox_->listen("bob");
  EventLog log;
  Outcomes out;
  auto senders = start_senders(*laptop_, "bob@buildbox", out, 0ms);
  ASSERT_TRUE(eventually(
      [&] {
        log.take(bob);
        return messages(log) >= 300;
      },
      90s))
      << "only " << messages(log) << " messages came";
  nodes_[1]->stop();
  expect_every_message_once(senders, out, log, bob, 120s);
}

}  // namespace
}  // namespace kiv::testing

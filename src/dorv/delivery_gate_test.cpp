/*
 * Exercises the delivery gate with hand-picked seconds in place of a clock, so window edges are
 * hit exactly. Each test builds its own gate, usually with one limit switched off so that the
 * other alone decides, and feeds it messages through admit before checking holds, notices or quiet
 * senders.
 */
#include "dorv/delivery_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::dorv {
namespace {

// Sets the loop limit to 0, which turns it off, and the window to 60 seconds.
GateLimits flood_only(int64_t n) { return GateLimits{n, 0, 60}; }

// Each case: messages from bob arriving at these seconds, with a limit of
// three a minute; whether the last one is delivered.
struct WindowCase {
  const char* name;
  std::vector<int64_t> before;
  int64_t probe;
  bool delivered;
};

// The messages in `before` must all be admitted, so only the probe can meet the limit. In the last
// case the delivery at 0 has left by 61, so at 62 only those at 30 and 61 count.
TEST(DeliveryGate, FloodWindowEdges) {
  const WindowCase cases[] = {
      {"under the limit", {0, 1}, 2, true},
      {"at the limit", {0, 1, 2}, 3, false},
      {"the oldest still inside the window", {0, 1, 2}, 59, false},
      {"the oldest leaves the window at 60 s", {0, 1, 2}, 60, true},
      {"a burst in one second", {5, 5, 5}, 5, false},
      {"spread over more than a minute", {0, 30, 61}, 62, true},
  };
  for (const auto& c : cases) {
    DeliveryGate gate(flood_only(3));
    for (int64_t t : c.before) ASSERT_TRUE(gate.admit("bob", t, t, std::nullopt)) << c.name;
    EXPECT_EQ(gate.admit("bob", c.probe, c.probe, std::nullopt), c.delivered) << c.name;
  }
}

TEST(DeliveryGate, AHeldSenderStaysHeldUntilQuietForTheWindow) {
  DeliveryGate gate(flood_only(2));
  ASSERT_TRUE(gate.admit("bob", 0, 0, std::nullopt));
  ASSERT_TRUE(gate.admit("bob", 0, 0, std::nullopt));
  EXPECT_FALSE(gate.admit("bob", 1, 1, std::nullopt));
  // Past the window the limit would allow it, but bob is held: order is kept.
  EXPECT_FALSE(gate.admit("bob", 70, 70, std::nullopt));
  EXPECT_EQ(gate.held_count("bob"), 2);
  // Another sender is not affected.
  EXPECT_TRUE(gate.admit("carol", 70, 70, std::nullopt));
  // The held message at 70 restarted the quiet time, so bob turns quiet at 70 + 60 = 130 and not a
  // second sooner.
  EXPECT_TRUE(gate.quiet_senders(129).empty());
  ASSERT_EQ(gate.quiet_senders(130).size(), 1u);
  EXPECT_EQ(gate.quiet_senders(130)[0].first, "bob");
  // A hand-over row counts from its spool time.
  EXPECT_FALSE(gate.admit("bob", 140, 135, std::nullopt));
  // Quiet counts from the arrival at 135, not from the handling at 140: 135 + 60 = 195.
  EXPECT_TRUE(gate.quiet_senders(194).empty());
  EXPECT_EQ(gate.quiet_senders(195).size(), 1u);
}

TEST(DeliveryGate, OneNoticePerHoldCountingWhatWaits) {
  DeliveryGate gate(flood_only(1));
  ASSERT_TRUE(gate.admit("bob", 10, 10, std::nullopt));
  // The delivery at 10 used up the limit of one, so these five are held and the notice reports 5.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(gate.admit("bob", 10, 10, std::nullopt));
  EXPECT_TRUE(gate.take_notices(10 + kNoticeDelaySecs - 1).empty()) << "the burst may go on";
  auto notices = gate.take_notices(10 + kNoticeDelaySecs);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].reason, HoldReason::flood);
  EXPECT_EQ(notices[0].peer, "bob");
  EXPECT_EQ(notices[0].count, 5);
  EXPECT_FALSE(gate.admit("bob", 13, 13, std::nullopt));
  EXPECT_TRUE(gate.take_notices(20).empty()) << "one notice per hold";
  // A release starts a fresh window: the next burst gets a notice of its own.
  gate.release("bob");
  EXPECT_FALSE(gate.holding());
  // Only 11 seconds after the delivery at 10, this would still be over the limit had release not
  // cleared the sender's delivery times.
  EXPECT_TRUE(gate.admit("bob", 21, 21, std::nullopt));
  EXPECT_FALSE(gate.admit("bob", 21, 21, std::nullopt));
  EXPECT_EQ(gate.take_notices(30).size(), 1u);
}

TEST(DeliveryGate, SeededDeliveriesCountTowardTheWindow) {
  DeliveryGate gate(flood_only(2));
  gate.seed_delivery("bob", 100);
  gate.seed_delivery("bob", 101);
  // Both seeded times are less than 60 seconds old at 120, so they fill the limit of two before
  // this gate has delivered anything.
  EXPECT_FALSE(gate.admit("bob", 120, 120, std::nullopt));
}

TEST(DeliveryGate, LoopLimitHoldsPastTheExchangeCount) {
  DeliveryGate gate(GateLimits{0, 50, 60});
  EXPECT_TRUE(gate.wants_loop_count("bob", 0));
  EXPECT_TRUE(gate.admit("bob", 0, 0, 50));
  EXPECT_TRUE(gate.admit("bob", 0, 0, std::nullopt)) << "no count: no exchange both ways";
  EXPECT_FALSE(gate.admit("bob", 1, 1, 51));
  EXPECT_FALSE(gate.wants_loop_count("bob", 1)) << "held already";
  // Passing true skips the notice delay, so the hold begun at 1 reports at once. Its count is the
  // pair's exchange, 51, not the single message held.
  auto notices = gate.take_notices(0, true);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].reason, HoldReason::loop);
  EXPECT_EQ(notices[0].count, 51);
}

TEST(DeliveryGate, LimitsOfZeroHoldNothing) {
  DeliveryGate gate(GateLimits{0, 0, 60});
  EXPECT_FALSE(gate.enabled());
  // An exchange of 1000 would exceed any small loop limit, but 0 means no limit rather than a
  // limit of none.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(gate.admit("bob", 0, 0, 1000));
}

}  // namespace
}  // namespace kiv::dorv

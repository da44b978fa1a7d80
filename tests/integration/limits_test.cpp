// The delivery limits with real processes: listeners flooded by a sender
// program, released with `dorv release`, restarted in the middle of a hold,
// and two listeners whose agents, played by this test, answer every message
// until the loop limit stops them.
#include <gtest/gtest.h>

#include <thread>

#include "reliability_support.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

class Limits : public ReliabilityTest {
 protected:
  // kiv_limits_listener AGENT FLOOD LOOP WINDOW in the working folder,
  // serving once it returns.
  platform::ChildProcess limits_listener(const std::string& agent, int flood, int loop,
                                         int window) {
    platform::ChildOptions options;
    options.exe = sibling_executable("kiv_limits_listener");
    options.args = {agent, std::to_string(flood), std::to_string(loop), std::to_string(window)};
    options.cwd = work_dir();
    auto child = platform::ChildProcess::start(options);
    if (!child) throw std::runtime_error("cannot start a listener: " + child.error().message);
    if (!wait_serving(agent, child->pid()))
      throw std::runtime_error(agent + " did not come up: " + child->stderr_so_far());
    return std::move(*child);
  }

  // Sends `count` rounds from `from` to `to` with the sender program and
  // waits until every one was sent or queued.
  void flood(const std::string& from, const std::string& to, int count) {
    auto sender = start_sender(from, 0, {to});
    ASSERT_TRUE(sender.write_stdin(std::to_string(count) + "\n"));
    int reported = 0;
    // Under wine every process start and connection goes through the one
    // wine server: 200 messages take there what one second takes natively.
    auto deadline = platform::mono_now() + (under_wine() ? 180s : kPatience);
    while (reported < count && platform::mono_now() < deadline)
      if (auto line = sender.read_stdout_line(100ms)) {
        auto report = parse_send_report(*line);
        if (!report) continue;
        EXPECT_TRUE(report->outcome == "sent" || report->outcome == "queued") << *line;
        ++reported;
      }
    sender.close_stdin();
    ASSERT_EQ(reported, count);
  }

  static int count_from(const EventTally& tally, const std::string& from, const std::string& to) {
    int n = 0;
    for (const auto& [body, times] : tally.messages)
      if (body.starts_with("m:" + from + ":" + to + ":")) n += times;
    return n;
  }

  static std::vector<std::string> notices(const EventTally& tally, const std::string& type) {
    std::vector<std::string> found;
    for (const auto& line : tally.other_lines)
      if (line.starts_with("<EVENT type=\"" + type + "\"")) found.push_back(line);
    return found;
  }

  static void expect_each_once(const EventTally& tally, const std::string& from,
                               const std::string& to, int count) {
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(tally.messages.count("m:" + from + ":" + to + ":" + std::to_string(i)), 1u)
          << "message " << i << " from " << from;
    EXPECT_TRUE(tally.repeated().empty());
  }
};

TEST_F(Limits, AFloodIsHeldWithOneNoticeAndDeliveredOnceTheSenderIsQuiet) {
  // A window the sender cannot stretch on a loaded machine: under wine
  // sending 200 messages takes a minute.
  const int window = under_wine() ? 60 : 10;
  auto alice = limits_listener("alice", 20, 0, window);
  flood("bob", "alice", 200);
  flood("carol", "alice", 5);
  EventTally tally;
  ASSERT_TRUE(tally_until(alice, tally, [&] { return !notices(tally, "flood").empty(); }));
  EXPECT_EQ(count_from(tally, "bob", "alice"), 20);
  EXPECT_EQ(count_from(tally, "carol", "alice"), 5) << "another sender is not held";
  EXPECT_TRUE(notices(tally, "flood")[0].starts_with("<EVENT type=\"flood\" from=\"bob\" held=\""))
      << notices(tally, "flood")[0];
  // A quiet window later everything held comes, once.
  ASSERT_TRUE(tally_until(
      alice, tally, [&] { return count_from(tally, "bob", "alice") >= 200; },
      std::chrono::seconds(window) + kPatience));
  std::this_thread::sleep_for(500ms);
  tally.take_lines(alice);
  expect_each_once(tally, "bob", "alice", 200);
  EXPECT_EQ(notices(tally, "flood").size(), 1u);
}

TEST_F(Limits, ReleaseDeliversAtOnceAndAlarmsAreNeverHeld) {
  auto alice = start_serving_listener("alice", {"--poll-interval", "100", "--flood-limit", "2"});
  flood("bob", "alice", 10);
  EventTally tally;
  ASSERT_TRUE(tally_until(alice, tally, [&] { return !notices(tally, "flood").empty(); }));
  EXPECT_EQ(count_from(tally, "bob", "alice"), 2);
  for (const char* text : {"one", "two", "three"})
    ASSERT_EQ(run_dorv({"alarm", "alice", "--in", "0", text}), 0);
  ASSERT_TRUE(tally_until(alice, tally, [&] { return tally.alarms.size() == 3; }))
      << "alarms come while bob is held";
  EXPECT_EQ(count_from(tally, "bob", "alice"), 2);

  ASSERT_EQ(run_dorv({"release", "alice", "--from", "bob"}), 0);
  ASSERT_TRUE(tally_until(alice, tally, [&] { return count_from(tally, "bob", "alice") >= 10; }));
  std::this_thread::sleep_for(500ms);
  tally.take_lines(alice);
  expect_each_once(tally, "bob", "alice", 10);
}

TEST_F(Limits, ARestartInTheMiddleOfAHoldKeepsHoldingAndDeliversTheRestOnce) {
  EventTally tally;
  {
    auto alice = limits_listener("alice", 20, 0, 60);
    flood("bob", "alice", 50);
    ASSERT_TRUE(tally_until(alice, tally, [&] { return !notices(tally, "flood").empty(); }));
    ASSERT_EQ(run_dorv({"stop", "alice"}), 0);
    ASSERT_TRUE(alice.wait(kPatience).has_value());
    tally.take_lines(alice);
  }
  EXPECT_EQ(count_from(tally, "bob", "alice"), 20);
  auto alice = limits_listener("alice", 20, 0, 60);
  // The new listener counts the first listener's deliveries: bob stays held.
  ASSERT_TRUE(tally_until(alice, tally, [&] { return notices(tally, "flood").size() == 2; }));
  EXPECT_EQ(count_from(tally, "bob", "alice"), 20);
  ASSERT_EQ(run_dorv({"release", "alice"}), 0);
  ASSERT_TRUE(tally_until(alice, tally, [&] { return count_from(tally, "bob", "alice") >= 50; }));
  std::this_thread::sleep_for(500ms);
  tally.take_lines(alice);
  expect_each_once(tally, "bob", "alice", 50);
}

// Both agents answer every message they get with the next number, as two
// agents that keep replying to each other would.
TEST_F(Limits, TwoAgentsAnsweringEachOtherStopAtTheLoopLimitAndGoOnAfterRelease) {
  constexpr int kLimit = 10;
  auto alice = limits_listener("alice", 0, kLimit, 60);
  auto bob = limits_listener("bob", 0, kLimit, 60);
  EventTally at_alice, at_bob;
  int next = 0;
  std::vector<std::string> sent;
  // An answer comes after a pause, as from an agent that thinks first; the
  // other listener's count, read from this one's history, lags by up to a
  // second and a turn.
  auto send = [&](const std::string& from, const std::string& to) {
    std::this_thread::sleep_for(1300ms);
    const std::string body = "m:" + from + ":" + to + ":" + std::to_string(next++);
    ASSERT_EQ(run_dorv({"send", to, "--from", from, body}), 0);
    sent.push_back(body);
  };
  // Answers what arrived since the last look; false when nothing did within
  // `quiet`.
  auto answer_round = [&](std::chrono::milliseconds quiet) {
    const auto before_alice = at_alice.messages.size(), before_bob = at_bob.messages.size();
    auto until = platform::mono_now() + quiet;
    while (platform::mono_now() < until) {
      at_alice.take_lines(alice, 50ms);
      at_bob.take_lines(bob, 50ms);
      if (at_alice.messages.size() > before_alice) {
        send("alice", "bob");
        return true;
      }
      if (at_bob.messages.size() > before_bob) {
        send("bob", "alice");
        return true;
      }
    }
    return false;
  };
  send("alice", "bob");
  int rounds = 0;
  while (rounds < 4 * kLimit && answer_round(8s)) ++rounds;
  EXPECT_LT(rounds, 4 * kLimit) << "the exchange did not stop";
  ASSERT_TRUE(tally_until(alice, at_alice, [&] { return !notices(at_alice, "loop").empty(); }));
  ASSERT_TRUE(tally_until(bob, at_bob, [&] { return !notices(at_bob, "loop").empty(); }));
  EXPECT_EQ(notices(at_alice, "loop").size(), 1u);
  EXPECT_EQ(notices(at_bob, "loop").size(), 1u);
  EXPECT_TRUE(notices(at_bob, "loop")[0].starts_with("<EVENT type=\"loop\" with=\"alice\""));
  const std::size_t delivered = at_alice.messages.size() + at_bob.messages.size();
  EXPECT_LE(delivered, static_cast<std::size_t>(kLimit));

  // The user wants more: the held message comes and the exchange goes on.
  ASSERT_EQ(run_dorv({"release", "alice", "--from", "bob"}), 0);
  int more = 0;
  while (more < 6 && answer_round(10s)) ++more;
  EXPECT_EQ(more, 6) << "the exchange did not resume";
  // Everything sent arrived exactly once, except the last answer, which may
  // still be on its way.
  std::this_thread::sleep_for(1s);
  at_alice.take_lines(alice);
  at_bob.take_lines(bob);
  for (std::size_t i = 0; i + 1 < sent.size(); ++i)
    EXPECT_EQ(at_alice.messages.count(sent[i]) + at_bob.messages.count(sent[i]), 1u) << sent[i];
  EXPECT_TRUE(at_alice.repeated().empty());
  EXPECT_TRUE(at_bob.repeated().empty());
}

}  // namespace
}  // namespace kiv::testing

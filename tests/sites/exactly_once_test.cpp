// Exactly once under faults, counted message by message: several senders on
// one site, one agent on another, and the bridge or the broker taken away
// while the messages flow. Every message must reach the agent once, in the
// order its sender sent it, and none may be reported stored and then lost.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/nats_client.h"
#include "event_lines.h"
#include "site_fixture.h"

namespace kiv::testing {
namespace {

constexpr int kSenders = 4;
constexpr int kPerSender = 260;  // 1,040 messages

struct Outcomes {
  std::mutex lock;
  std::map<std::string, int> counts;  // "stored", "queued", "lost", other
  std::atomic<int> done{0};
  void add(const std::string& outcome) {
    std::lock_guard guard(lock);
    ++counts[outcome];
  }
};

std::string body_of(int sender, int n) {
  return "s" + std::to_string(sender) + "-" + std::to_string(n);
}

// Sends kPerSender messages from each of kSenders senders, one dorv process
// after another per sender, `pause` between them.
std::vector<std::thread> start_senders(const Site& from, const std::string& to, Outcomes& out,
                                       std::chrono::milliseconds pause) {
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([&from, to, &out, s, pause] {
      for (int n = 0; n < kPerSender; ++n) {
        auto run = from.dorv({"send", to, "--from", "sender" + std::to_string(s), body_of(s, n)});
        if (run.err.starts_with("stored for"))
          out.add("stored");
        else if (run.err.find("queued for") != std::string::npos && run.code == 0)
          out.add("queued");
        else
          out.add("other: " + run.err);
        ++out.done;
        std::this_thread::sleep_for(pause);
      }
    });
  return threads;
}

// Every message once and each sender's in order; the faults found.
std::string check_exactly_once(const EventLog& log) {
  std::map<std::string, int> seen;
  std::vector<int> next(kSenders, 0);
  std::string faults;
  for (const auto& e : log.events()) {
    if (e.type != "msg") continue;
    int s = 0, n = 0;
    const bool ours = std::sscanf(e.body.c_str(), "s%d-%d", &s, &n) == 2 && s >= 0 && s < kSenders;
    if (++seen[e.body] > 1) faults += "twice: " + e.body + "\n";
    if (!ours) continue;
    if (n < next[s]) faults += "out of order: " + e.body + "\n";
    next[s] = std::max(next[s], n + 1);
  }
  for (int s = 0; s < kSenders; ++s)
    for (int n = 0; n < kPerSender; ++n)
      if (!seen.contains(body_of(s, n))) faults += "never came: " + body_of(s, n) + "\n";
  return faults.substr(0, 2000);
}

int messages(const EventLog& log) {
  int n = 0;
  for (const auto& e : log.events()) n += e.type == "msg";
  return n;
}

// The distinct messages among them.
int distinct_messages(const EventLog& log) {
  std::set<std::string> bodies;
  for (const auto& e : log.events())
    if (e.type == "msg") bodies.insert(e.body);
  return static_cast<int>(bodies.size());
}

class ExactlyOnceTest : public SitesTest {
 protected:
  void SetUp() override {
    SitesTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(site("laptop").start_bridge());
    ASSERT_TRUE(site("buildbox").start_bridge());
    bob_ = &site("buildbox").listen("bob");
  }

  // Takes bob's events until every message came or `limit` passed.
  void collect_all(std::chrono::milliseconds limit) {
    eventually(
        [&] {
          log_.take(*bob_);
          return distinct_messages(log_) >= kSenders * kPerSender;
        },
        limit);
    std::this_thread::sleep_for(1s);  // a duplicate would come now
    log_.take(*bob_);
  }

  void expect_all_reported_kept(Outcomes& out) {
    std::lock_guard guard(out.lock);
    for (const auto& [outcome, count] : out.counts)
      EXPECT_TRUE(outcome == "stored" || outcome == "queued") << count << " x " << outcome;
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
  for (auto& t : senders) t.join();
  collect_all(90s);
  EXPECT_EQ(check_exactly_once(log_), "");
  EXPECT_EQ(messages(log_), kSenders * kPerSender);
  expect_all_reported_kept(out);
}

TEST_F(ExactlyOnceTest, TheBrokerStoppedForTwentySecondsWhileSendersQueue) {
  Outcomes out;
  auto senders = start_senders(site("laptop"), "bob@buildbox", out, 60ms);
  ASSERT_TRUE(eventually([&] { return out.done >= 150; }, 60s));
  server().stop();
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(server().start());
  for (auto& t : senders) t.join();
  collect_all(120s);
  EXPECT_EQ(check_exactly_once(log_), "");
  EXPECT_EQ(messages(log_), kSenders * kPerSender);
  expect_all_reported_kept(out);
  std::lock_guard guard(out.lock);
  EXPECT_GT(out.counts["queued"], 0) << "the outage queued nothing";
  EXPECT_GT(out.counts["stored"], 0);
}

// A three-node JetStream cluster; the sites know all three.
class ClusterExactlyOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridge::NatsLink::available()) GTEST_SKIP() << "this build has no NATS client";
    if (!nats_server_program()) GTEST_SKIP() << "no nats-server on this machine";
    std::vector<int> cluster_ports;
    for (int i = 0; i < 3; ++i) cluster_ports.push_back(free_port());
    std::string urls;
    for (int i = 0; i < 3; ++i) {
      nodes_.push_back(std::make_unique<NatsServer>(dir_.path() / ("n" + std::to_string(i)),
                                                    "n" + std::to_string(i)));
      std::vector<int> routes;
      for (int j = 0; j < 3; ++j)
        if (j != i) routes.push_back(cluster_ports[j]);
      nodes_.back()->set_cluster(cluster_ports[i], routes);
      urls += (urls.empty() ? "" : ",") + nodes_.back()->url();
    }
    for (auto& node : nodes_) ASSERT_TRUE(node->start());
    laptop_ = std::make_unique<Site>(dir_.path() / "laptop" / "kiv", "laptop", urls);
    buildbox_ = std::make_unique<Site>(dir_.path() / "buildbox" / "kiv", "buildbox", urls);
    ASSERT_TRUE(laptop_->start_bridge()) << laptop_->dorv({"bridge", "--status"}).err;
    ASSERT_TRUE(buildbox_->start_bridge()) << buildbox_->dorv({"bridge", "--status"}).err;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<NatsServer>> nodes_;
  std::unique_ptr<Site> laptop_, buildbox_;
};

TEST_F(ClusterExactlyOnceTest, OneNodeOfThreeKilledWhileMessagesFlow) {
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
  for (auto& t : senders) t.join();
  eventually(
      [&] {
        log.take(bob);
        return messages(log) >= kSenders * kPerSender;
      },
      120s);
  std::this_thread::sleep_for(1s);
  log.take(bob);
  EXPECT_EQ(check_exactly_once(log), "");
  EXPECT_EQ(messages(log), kSenders * kPerSender);
  std::lock_guard guard(out.lock);
  for (const auto& [outcome, count] : out.counts)
    EXPECT_TRUE(outcome == "stored" || outcome == "queued") << count << " x " << outcome;
}

}  // namespace
}  // namespace kiv::testing

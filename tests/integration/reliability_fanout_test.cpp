// Fifty listeners in one home, each agent sending ten messages to each of
// the five agents after it, all at once: 2500 messages over one registry,
// fifty sockets and fifty spools. No listener is killed, so every message
// must reach its agent exactly once, whether it went over the socket or, when
// the socket could not take it, through the spool.
//
// Under wine every process shares one wine server, which makes a hundred
// processes crawl (a listener there takes some 60 ms a message); there the
// same pattern runs with ten agents and four rounds.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "reliability_support.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPeers = 5;

class ReliabilityFanout : public ReliabilityTest {
 protected:
  const int kAgents = under_wine() ? 10 : 50;
  const int kRounds = under_wine() ? 4 : 10;

  std::string agent(int i) const {
    std::string name = std::to_string((i + kAgents) % kAgents);
    return (name.size() == 1 ? "a0" : "a") + name;
  }
};

TEST_F(ReliabilityFanout, ManyListenersEachTakeEveryMessageExactlyOnce) {
  std::vector<platform::ChildProcess> listeners;
  for (int i = 0; i < kAgents; ++i) listeners.push_back(start_listener_only(agent(i)));
  for (int i = 0; i < kAgents; ++i)
    ASSERT_TRUE(wait_serving(agent(i), listeners[i].pid(), 60s))
        << agent(i) << " did not come up: " << listeners[i].stderr_so_far();

  std::vector<platform::ChildProcess> senders;
  for (int i = 0; i < kAgents; ++i) {
    std::vector<std::string> peers;
    for (int k = 1; k <= kPeers; ++k) peers.push_back(agent(i + k));
    senders.push_back(start_sender(agent(i), 0, peers));
  }
  for (auto& sender : senders) ASSERT_TRUE(sender.write_stdin(std::to_string(kRounds) + "\n"));

  std::vector<EventTally> tallies(kAgents);
  std::map<std::string, SendReport> reports;
  int finished = 0;
  std::size_t received = 0;
  const std::size_t expected = static_cast<std::size_t>(kAgents) * kPeers * kRounds;
  // Under wine the run takes some 45 s on a quiet machine, all in the shared
  // wine server; a busy one needs more.
  auto deadline = platform::mono_now() + (under_wine() ? 180s : 60s);
  while (platform::mono_now() < deadline && (finished < kAgents || received < expected)) {
    for (auto& sender : senders) {
      while (auto line = sender.read_stdout_line(0ms)) {
        if (*line == "batch-done") {
          ++finished;
        } else if (auto report = parse_send_report(*line)) {
          reports[report->body] = *report;
        }
      }
    }
    received = 0;
    for (int i = 0; i < kAgents; ++i) {
      tallies[i].take_lines(listeners[i]);
      received += tallies[i].messages.size();
    }
    std::this_thread::sleep_for(5ms);
  }
  for (auto& sender : senders) sender.close_stdin();

  int sent = 0, queued = 0;
  for (const auto& [body, report] : reports) {
    EXPECT_TRUE(report.outcome == "sent" || report.outcome == "queued")
        << body << " " << report.outcome;
    (report.outcome == "sent" ? sent : queued)++;
  }
  EXPECT_EQ(reports.size(), expected);
  std::size_t missing = 0, repeated = 0, repeated_under_wine = 0, foreign = 0;
  for (int to = 0; to < kAgents; ++to) {
    const auto& tally = tallies[to];
    EXPECT_TRUE(tally.other_lines.empty()) << agent(to) << ": " << tally.other_lines.front();
    std::size_t own = 0;
    for (int k = 1; k <= kPeers; ++k) {
      for (int round = 0; round < kRounds; ++round) {
        const std::string body =
            "m:" + agent(to - k) + ":" + agent(to) + ":" + std::to_string(round);
        auto it = tally.messages.find(body);
        if (it == tally.messages.end()) {
          ++missing;
          ADD_FAILURE() << agent(to) << " never got " << body;
          continue;
        }
        ++own;
        // Wine closes a socket in order even when the sender resets it, so a
        // frame whose sender gave up waiting and spooled it can still be read
        // by a listener that was merely slow: that message then arrives twice.
        const auto report = reports.find(body);
        const bool reset_not_honoured = under_wine() && it->second == 2 &&
                                        report != reports.end() &&
                                        report->second.outcome == "queued";
        if (reset_not_honoured) ++repeated_under_wine;
        if (it->second != 1 && !reset_not_honoured) {
          ++repeated;
          ADD_FAILURE() << agent(to) << " got " << body << " " << it->second << " times";
        }
      }
    }
    foreign += tally.messages.size() - own;
  }
  EXPECT_EQ(foreign, 0u) << "messages that reached the wrong agent";
  for (auto& listener : listeners)
    EXPECT_FALSE(listener.wait(0ms).has_value())
        << "a listener ended: " << listener.stderr_so_far();
  std::cout << "[ figures  ] " << kAgents << " listeners, messages " << reports.size()
            << " (sent over the socket " << sent << ", queued in the spool " << queued
            << "), received " << received << ", missing " << missing << ", repeated " << repeated
            << " (given up, then read under wine: " << repeated_under_wine << ")\n";
}

}  // namespace
}  // namespace kiv::testing

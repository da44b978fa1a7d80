// Live messages that arrive together: the listener writes the ones already
// waiting on its socket in the batch of the first, and each reaches the agent
// exactly once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/markers.h"
#include "common/sender.h"
#include "listener_fixture.h"
#include "platform/clock.h"

namespace kiv::testing {
namespace {

using ListenerBatch = ListenerProcessTest;

TEST_F(ListenerBatch, MessagesSentAtOnceEachBecomeOneEvent) {
  // One sender sends them all: the flood limit would hold most.
  auto alice = start_listener("alice", {"--flood-limit", "0"});
  constexpr std::size_t kSenders = 8;
  constexpr std::size_t kEach = 25;
  std::vector<std::thread> senders;
  std::vector<int> not_sent(kSenders, 0);
  for (std::size_t s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (std::size_t i = 0; i < kEach; ++i) {
        const std::string body = "m" + std::to_string(s) + "-" + std::to_string(i);
        if (deliver_message_reporting("alice", "bob", body, dorvery_home()) !=
            DeliveryOutcome::sent)
          ++not_sent[s];
      }
    });
  for (auto& sender : senders) sender.join();
  for (std::size_t s = 0; s < kSenders; ++s) EXPECT_EQ(not_sent[s], 0) << "sender " << s;

  std::map<std::string, int> seen;
  const auto until = platform::mono_now() + kPatience;
  while (seen.size() < kSenders * kEach && platform::mono_now() < until) {
    auto line = alice.read_stdout_line(kPatience);
    if (!line) break;
    const auto open = line->find('>');
    const auto close = line->rfind("</EVENT>");
    if (open == std::string::npos || close == std::string::npos) continue;
    ++seen[line->substr(open + 1, close - open - 1)];
  }
  EXPECT_EQ(seen.size(), kSenders * kEach);
  for (const auto& [body, count] : seen) EXPECT_EQ(count, 1) << body;
  // No line more, and the agent is idle again once the batch is written.
  EXPECT_EQ(alice.read_stdout_line(300ms), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return is_idle_ready(perch("alice")); }));
}

}  // namespace
}  // namespace kiv::testing

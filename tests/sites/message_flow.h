// Messages sent across sites by several senders at once, and the check that
// every one reached its agent once and in its sender's order: what the fault
// tests share.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_lines.h"
#include "site_fixture.h"

namespace kiv::testing {

constexpr int kSenders = 4;
constexpr int kPerSender = 260;  // 1,040 messages

// What the senders' `dorv send` runs reported: "stored", "queued" or other.
struct Outcomes {
  std::mutex lock;
  std::map<std::string, int> counts;
  std::atomic<int> done{0};
  void add(const std::string& outcome);
};

// Sends kPerSender messages from each of kSenders senders, one dorv process
// after another per sender, `pause` between them.
std::vector<std::thread> start_senders(const Site& from, const std::string& to, Outcomes& out,
                                       std::chrono::milliseconds pause);

// Every message once and each sender's in order; the faults found.
std::string check_exactly_once(const EventLog& log);
// The message events, and the distinct messages among them.
int messages(const EventLog& log);
int distinct_messages(const EventLog& log);
// Each send reported its message stored or queued.
void expect_all_reported_kept(Outcomes& out);

// Takes `agent`'s events until every message came or `limit` passed, then a
// second more, in which a duplicate would come.
void collect_all(EventLog& log, platform::ChildProcess& agent, std::chrono::milliseconds limit);

// Waits for `senders` to end and `agent`'s events to come (collect_all),
// then expects every message once and in order, and each reported kept.
void expect_every_message_once(std::vector<std::thread>& senders, Outcomes& out, EventLog& log,
                               platform::ChildProcess& agent, std::chrono::milliseconds limit);

}  // namespace kiv::testing

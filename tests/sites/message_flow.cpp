/*
 * Lets several threads send numbered messages through one site, then checks the agent's log for
 * losses, repeats and wrong order. The body ties both halves together: body_of writes sender and
 * number into it, and check_exactly_once reads them back. The threads record their outcomes in a
 * shared Outcomes, which expect_every_message_once examines after joining them.
 */
#include "message_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace kiv::testing {

void Outcomes::add(const std::string& outcome) {
  std::lock_guard guard(lock);
  ++counts[outcome];
}

namespace {

std::string body_of(int sender, int n) {
  return "s" + std::to_string(sender) + "-" + std::to_string(n);
}

}  // namespace

// The threads keep references to `from` and `out`, so both must outlive them; the caller has to
// join the returned threads.
std::vector<std::thread> start_senders(const Site& from, const std::string& to, Outcomes& out,
                                       std::chrono::milliseconds pause) {
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([&from, to, &out, s, pause] {
      for (int n = 0; n < kPerSender; ++n) {
        // A send is bounded by its own waits (connect, acknowledgement,
        // the outbox's busy waits); the limit here only ends one that hangs.
        const auto started = std::chrono::steady_clock::now();
        auto run = from.dorv({"send", to, "--from", "sender" + std::to_string(s), body_of(s, n)},
                             std::chrono::seconds(90));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        if (run.err.starts_with("stored for"))
          out.add("stored");
        else if (run.err.find("queued for") != std::string::npos && run.code == 0)
          out.add("queued");
        else
          out.add("other: " + body_of(s, n) + ", exit " + std::to_string(run.code) + " after " +
                  std::to_string(took.count()) + " ms: " + run.err);
        // Raised after the outcome is recorded, so a test that waits on `done` finds at least that
        // many outcomes counted.
        ++out.done;
        std::this_thread::sleep_for(pause);
      }
    });
  return threads;
}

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
    // One past the highest number seen: after 0, 1, 3 it is 4, so a late 2 is out of order. The
    // gap itself is no fault here; a number that never arrives is found below. A repeat is
    // reported both as twice and as out of order.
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

// Counts bodies rather than events, so that a repeat cannot stand in for a missing message and end
// the wait in collect_all early.
int distinct_messages(const EventLog& log) {
  std::set<std::string> bodies;
  for (const auto& e : log.events())
    if (e.type == "msg") bodies.insert(e.body);
  return static_cast<int>(bodies.size());
}

void expect_all_reported_kept(Outcomes& out) {
  std::lock_guard guard(out.lock);
  for (const auto& [outcome, count] : out.counts)
    EXPECT_TRUE(outcome == "stored" || outcome == "queued") << count << " x " << outcome;
}

void collect_all(EventLog& log, platform::ChildProcess& agent, std::chrono::milliseconds limit) {
  eventually(
      [&] {
        log.take(agent);
        return distinct_messages(log) >= kSenders * kPerSender;
      },
      limit);
  // Leaves time for a late repeat to arrive after the last expected message.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  log.take(agent);
}

void expect_every_message_once(std::vector<std::thread>& senders, Outcomes& out, EventLog& log,
                               platform::ChildProcess& agent, std::chrono::milliseconds limit) {
  for (auto& t : senders) t.join();
  collect_all(log, agent, limit);
  EXPECT_EQ(check_exactly_once(log), "");
  // Also catches a message with a foreign body, which check_exactly_once passes over when it comes
  // once.
  EXPECT_EQ(messages(log), kSenders * kPerSender);
  expect_all_reported_kept(out);
}

}  // namespace kiv::testing

// A listener killed twice under load. Four senders deliver 200 numbered
// messages; the agent is busy at first (the listener spools what arrives)
// and idle later; the listener is killed (SIGKILL, TerminateProcess) in the
// middle of the traffic twice and restarted each time. Three alarms are set
// around the kills.
//
// Each sender hands over its next message as soon as the listener has taken
// the previous one (it is in the spool or on standard output), as an agent
// waiting for an answer would: every sender always has a message on its way,
// and never more than one. Then:
// - no message and no alarm reaches the agent twice;
// - every message that reached the spool (spooled by a sender or by the
//   listener) reaches the agent, and so does every alarm;
// - the wire has no acknowledgement, so a message a killed listener had taken
//   from its socket may be lost (one that waited in its accept queue is
//   reset, and its sender spools it, except under wine): such losses must
//   have been sent before a kill, and at most senders + 1 of them per kill.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "common/dorvery.h"
#include "common/markers.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"
#include "reliability_support.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSenders = 4;
constexpr int kPerSender = 50;  // 200 messages
constexpr int kPauseMs = 10;    // after each message, so that a downtime does not take them all
// Each sender sends faster than the flood limit lets through; this test is
// about kills, so the listener runs without it.
const std::vector<std::string> kUnlimited{"--flood-limit", "0"};
// The first kill comes after this many reports, while the agent is busy; the
// second this many reports after the second listener serves, while it is idle.
constexpr std::size_t kReportsBeforeKill = 40;
const std::string kAgent = "target";

struct SpooledRow {
  std::string body;
  bool delivered = false;
};

// Every row of the agent's spool, delivered ones too.
std::vector<SpooledRow> all_spool_rows(const Home& home) {
  std::vector<SpooledRow> rows;
  auto db = open_spool(kAgent, home);
  if (!db) {
    ADD_FAILURE() << db.error().message;
    return rows;
  }
  auto select = db->prepare("SELECT body, delivered FROM messages ORDER BY id");
  if (!select) {
    ADD_FAILURE() << select.error().message;
    return rows;
  }
  while (auto step = select->step()) {
    if (*step == StepResult::done) break;
    rows.push_back({select->column_text(0).value_or(""), select->column_int64(1) == 1});
  }
  return rows;
}

// What the agent sees of a spooled row: its body, or an alarm's message.
std::string seen_as(const std::string& spooled_body) {
  if (!spooled_body.starts_with("TIMED PULSE (")) return spooled_body;
  return spooled_body.substr(spooled_body.find("): ") + 3);
}

class ReliabilityKill : public ReliabilityTest {
 protected:
  struct Sender {
    platform::ChildProcess process;
    int granted = 0;
    std::optional<std::string> on_its_way;  // reported sent, not yet taken
    bool waiting_for_report = false;
  };
  std::vector<Sender> senders_;
  std::vector<platform::ChildProcess> ended_;  // killed listeners, kept for their output
  std::optional<platform::ChildProcess> listener_;
  std::map<std::string, SendReport> reports_;
  EventTally tally_;
  std::vector<long long> kill_ns_;
  platform::MonoInstant next_peek_{};
  std::set<std::string> spooled_;  // undelivered spool rows at the last look

  void read_reports(Sender& sender) {
    while (auto line = sender.process.read_stdout_line(0ms)) {
      if (*line == "batch-done") {
        sender.waiting_for_report = false;
      } else if (auto report = parse_send_report(*line)) {
        EXPECT_FALSE(reports_.contains(report->body)) << "reported twice: " << *line;
        reports_[report->body] = *report;
        // A message that set out before the last kill was taken, lost with
        // the killed listener or spooled: nothing to wait for.
        bool before_a_kill = !kill_ns_.empty() && report->start_ns <= kill_ns_.back();
        if (report->outcome == "sent" && !before_a_kill) sender.on_its_way = report->body;
      } else {
        ADD_FAILURE() << "sender wrote: " << *line;
      }
    }
  }

  bool taken(const std::string& body) const {
    return tally_.messages.contains(body) || spooled_.contains(body);
  }

  // Reads what senders and the listener wrote and lets every sender whose
  // message was taken send its next one.
  void step() {
    if (listener_) tally_.take_lines(*listener_, 2ms);
    bool look_in_spool = false;
    for (auto& sender : senders_) {
      read_reports(sender);
      if (sender.on_its_way && !tally_.messages.contains(*sender.on_its_way)) look_in_spool = true;
    }
    if (look_in_spool && platform::mono_now() >= next_peek_) {
      spooled_.clear();
      if (auto rows = peek_messages(kAgent, dorvery_home()))
        for (const auto& row : *rows) spooled_.insert(row.body);
      next_peek_ = platform::mono_now() + 10ms;
    }
    for (auto& sender : senders_) {
      if (sender.on_its_way && taken(*sender.on_its_way)) sender.on_its_way.reset();
      if (sender.on_its_way || sender.waiting_for_report || sender.granted == kPerSender) continue;
      ASSERT_TRUE(sender.process.write_stdin("1\n"));
      ++sender.granted;
      sender.waiting_for_report = true;
    }
  }

  bool step_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    auto deadline = platform::mono_now() + limit;
    while (platform::mono_now() < deadline) {
      step();
      if (done()) return true;
    }
    return false;
  }

  void kill_listener() {
    const auto address = lookup_address(kAgent, dorvery_home());
    listener_->kill();
    EXPECT_TRUE(listener_->wait(10s).has_value());
    // The kill's moment is when the process is known to be gone and its port
    // takes no more connections: a delivery that began while it was still
    // dying (sockets are closed only as the process is torn down, slowly
    // under a sanitizer, and under wine after the process already counts as
    // ended) can have been accepted by it, and counts as one under way at the
    // kill.
    wait_until_port_refuses(address);
    kill_ns_.push_back(mono_nanos());
    tally_.take_lines(*listener_);
    ended_.push_back(std::move(*listener_));
    listener_.reset();
    // What was on its way to the killed listener is gone or in the spool;
    // the senders go on either way.
    for (auto& sender : senders_) sender.on_its_way.reset();
    // A fresh listener writes the marker once it serves; removing the dead
    // one's lets the wait below see the new one's.
    clear_idle_ready(perch(kAgent));
  }

  static void wait_until_port_refuses(const std::optional<std::string>& address_text) {
    auto address = address_text ? platform::parse_socket_address(*address_text) : std::nullopt;
    if (!address) return;
    auto deadline = platform::mono_now() + 10s;
    while (platform::mono_now() < deadline && platform::connect_to(*address, 200ms).has_value())
      std::this_thread::sleep_for(5ms);
  }

  void restart_listener() {
    listener_ = start_listener_only(kAgent, kUnlimited);
    // The status file names the new process before the start-up drain (which
    // marks info.json busy when it delivers).
    const std::string status = "STATUS:" + kAgent + " pid=" + std::to_string(listener_->pid());
    // The senders go on meanwhile: what they send before the new listener
    // registers goes to the spool.
    ASSERT_TRUE(step_until(
        [&] {
          return read_file(perch(kAgent) / "status").starts_with(status + " ") &&
                 is_idle_ready(perch(kAgent));
        },
        20s))
        << listener_->stderr_so_far();
  }

  // The first kill at or after the moment the delivery began, or -1.
  int kill_index_after(long long start_ns) const {
    for (std::size_t k = 0; k < kill_ns_.size(); ++k)
      if (start_ns <= kill_ns_[k]) return static_cast<int>(k);
    return -1;
  }

  // Which senders still wait, and for what: shown when the test gives up.
  std::string waiting_senders() const {
    std::string text;
    for (std::size_t k = 0; k < senders_.size(); ++k) {
      const auto& sender = senders_[k];
      if (sender.granted >= kPerSender && !sender.waiting_for_report) continue;
      text += " s" + std::to_string(k) + ": granted " + std::to_string(sender.granted) +
              (sender.waiting_for_report ? ", waiting for its report" : "") +
              (sender.on_its_way ? ", on its way: " + *sender.on_its_way : "") + ";";
    }
    for (const auto& row : all_spool_rows(dorvery_home()))
      if (!row.delivered) text += " undelivered row: " + row.body + ";";
    return text;
  }

  bool all_granted_and_reported() const {
    for (const auto& sender : senders_)
      if (sender.granted < kPerSender || sender.waiting_for_report) return false;
    return true;
  }
};

TEST_F(ReliabilityKill, KilledListenerLosesNothingSpooledAndWritesNothingTwice) {
  listener_ = start_serving_listener(kAgent, kUnlimited);
  clear_idle_ready(perch(kAgent));  // the agent is busy: the listener spools what arrives
  for (int k = 0; k < kSenders; ++k)
    senders_.push_back({start_sender("s" + std::to_string(k), kPauseMs, {kAgent})});

  ASSERT_TRUE(step_until([&] { return reports_.size() >= kReportsBeforeKill; }));
  kill_listener();
  EXPECT_TRUE(tally_.messages.empty()) << "a busy agent was handed messages";
  dorv::append_alarm(kiv_home(), kAgent, unix_time_secs(), "alarm-while-down");
  ASSERT_NO_FATAL_FAILURE(restart_listener());
  dorv::append_alarm(kiv_home(), kAgent, unix_time_secs() + 1, "alarm-second-listener");
  const std::size_t second_kill_at = reports_.size() + kReportsBeforeKill;
  ASSERT_LT(second_kill_at, static_cast<std::size_t>(kSenders * kPerSender)) << "too few left";
  ASSERT_TRUE(step_until([&] {
    return tally_.alarms.contains("alarm-while-down") &&
           tally_.alarms.contains("alarm-second-listener") && reports_.size() >= second_kill_at;
  })) << "the alarms did not fire";
  kill_listener();
  ASSERT_NO_FATAL_FAILURE(restart_listener());
  dorv::append_alarm(kiv_home(), kAgent, unix_time_secs() + 1, "alarm-third-listener");
  ASSERT_TRUE(step_until([&] { return all_granted_and_reported(); })) << waiting_senders();
  for (auto& sender : senders_) sender.process.close_stdin();

  // Settled: nothing left undelivered in the spool, the last alarm seen, and
  // a quiet second.
  std::size_t seen = 0;
  auto quiet_since = platform::mono_now();
  step_until([&] {
    std::size_t now_seen = tally_.messages.size() + tally_.alarms.size();
    if (now_seen != seen) seen = now_seen, quiet_since = platform::mono_now();
    auto rows = peek_messages(kAgent, dorvery_home());
    return rows && rows->empty() && tally_.alarms.contains("alarm-third-listener") &&
           platform::mono_now() - quiet_since > 1s;
  });
  for (auto& sender : senders_)
    EXPECT_EQ(sender.process.wait(10s), 0) << sender.process.stderr_so_far();
  tally_.take_lines(*listener_);
  EXPECT_FALSE(listener_->wait(0ms).has_value()) << "the last listener ended on its own";
  // A sender that found the killed listener's row dead may remove it just
  // after the new listener registered; later messages then take the spool.
  const bool registered = lookup_pid(kAgent, dorvery_home()) == listener_->pid();

  // Nothing twice.
  EXPECT_TRUE(tally_.repeated().empty()) << ::testing::PrintToString(tally_.repeated());
  EXPECT_TRUE(tally_.other_lines.empty()) << ::testing::PrintToString(tally_.other_lines);

  // Everything that reached the spool reached the agent.
  int spooled_lost = 0;
  for (const auto& row : all_spool_rows(dorvery_home())) {
    const std::string body = seen_as(row.body);
    bool reached = tally_.messages.contains(body) || tally_.alarms.contains(body);
    EXPECT_TRUE(reached) << "spooled (delivered=" << row.delivered << ") but never seen: " << body;
    spooled_lost += reached ? 0 : 1;
  }
  for (const char* alarm : {"alarm-while-down", "alarm-second-listener", "alarm-third-listener"})
    EXPECT_EQ(tally_.alarms[alarm], 1) << alarm;

  // What went over the wire and never arrived, by the kill it is owed to.
  ASSERT_EQ(reports_.size(), static_cast<std::size_t>(kSenders * kPerSender));
  std::vector<int> lost_per_kill(kill_ns_.size(), 0);
  int sent = 0, queued = 0;
  for (const auto& [body, report] : reports_) {
    EXPECT_TRUE(report.outcome == "sent" || report.outcome == "queued")
        << body << " " << report.outcome;
    (report.outcome == "sent" ? sent : queued)++;
    if (tally_.messages.contains(body)) continue;
    EXPECT_EQ(report.outcome, "sent") << "queued in the spool but never seen: " << body;
    int kill = kill_index_after(report.start_ns);
    EXPECT_GE(kill, 0) << "lost without a kill: " << body;
    if (kill >= 0) ++lost_per_kill[kill];
  }
  for (const auto& [body, times] : tally_.messages)
    EXPECT_TRUE(reports_.contains(body)) << "never sent: " << body;
  for (std::size_t k = 0; k < lost_per_kill.size(); ++k)
    EXPECT_LE(lost_per_kill[k], kSenders + 1) << "lost to kill " << k + 1;

  std::cout << "[ figures  ] messages " << reports_.size() << " (sent over the socket " << sent
            << ", queued in the spool " << queued << "), received " << tally_.messages.size()
            << ", lost to kill 1: " << lost_per_kill[0] << ", to kill 2: " << lost_per_kill[1]
            << ", spooled and lost " << spooled_lost << ", alarms 3 set / " << tally_.alarms.size()
            << " fired, repeated " << tally_.repeated().size() << "; the last listener is "
            << (registered ? "" : "not ") << "in the registry\n";
}

}  // namespace
}  // namespace kiv::testing

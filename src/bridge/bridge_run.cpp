/*
 * Carries a site's messages between its database and the broker, on the thread that calls
 * run_bridge. That function opens the database, takes the lock and checks for a client before it
 * builds a Bridge. run() then opens links, with a growing wait between failed tries, and hands
 * each one to serve(), whose loop empties the outbox, publishes the agents, prunes old ids and
 * takes in one message. Failures go through failed(), which writes them to stderr and to the
 * status file.
 */
#include "bridge/bridge_run.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "bridge/bridge_db.h"
#include "bridge/bridge_lock.h"
#include "bridge/bridge_status.h"
#include "bridge/inbound.h"
#include "bridge/nats_client.h"
#include "bridge/subject_code.h"
#include "common/registry_reader.h"
#include "common/wall_clock.h"
#include "dorv/cli_agents.h"
#include "dorv/pulse_file.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"

namespace kiv::bridge {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kFirstBackoff{500};
constexpr milliseconds kLongestBackoff{15000};
constexpr seconds kAgentsEvery{3};
// Five times the publishing interval, so an agent's entry outlasts a few missed rounds before it
// expires.
constexpr seconds kAgentsTtl{15};
constexpr seconds kAckWait{10};
constexpr milliseconds kFetchWait{500};
// Longer than any redelivery of the stream can come late (its ten-minute
// deduplication window, an outbox emptied after days offline).
constexpr int64_t kKeepStoredIdsSecs = int64_t{14} * 86400;

void note(const std::string& line) { (void)platform::write_stderr("bridge: " + line + "\n"); }

// Sleeps `wait`, in short steps so that a stop is seen soon.
void pause(milliseconds wait, const std::atomic<bool>& stop) {
  // Measured on the monotonic clock, so a change of the wall clock does not stretch the wait. A
  // 250 ms wait takes three 100 ms steps and ends some 50 ms late.
  const auto until = platform::mono_now() + wait;
  while (!stop && platform::mono_now() < until)
    std::this_thread::sleep_for(std::min(milliseconds(100), wait));
}

class Bridge {
 public:
  Bridge(const Home& home, const SiteConfig& config, Database db, const std::atomic<bool>& stop)
      : home_(home), config_(config), db_(std::move(db)), registry_(home), stop_(stop) {
    status_.pid = platform::current_pid();
    status_.site = config.site;
  }

  void run() {
    milliseconds backoff = kFirstBackoff;
    report();
    while (!stop_) {
      auto link = open_link();
      if (!link) {
        failed(link.error().message + "; trying again in " + std::to_string(backoff.count()) +
               " ms");
        pause(backoff, stop_);
        // The waits run 500, 1000, 2000, 4000, 8000 and then 15000 ms, where doubling would give
        // 16000. A link that opens resets them.
        backoff = std::min(backoff * 2, kLongestBackoff);
        continue;
      }
      backoff = kFirstBackoff;
      status_.broker = link->connected_url();
      note("connected to " + status_.broker + " as the site " + config_.site);
      report();
      serve(*link);
      status_.broker.clear();
      report();
    }
  }

 private:
  // The stream comes before the consumer, which is created on it. A step that fails gives up the
  // whole link, and run() starts over from the connection.
  Result<NatsLink> open_link() {
    NatsSettings settings{config_.urls,       config_.creds, config_.ca,
                          milliseconds(2000), true,          "kiv-bridge-" + config_.site};
    KIV_TRY_ASSIGN(auto link, NatsLink::connect(settings));
    KIV_TRY(link.ensure_stream());
    KIV_TRY(link.ensure_agents_bucket(kAgentsTtl));
    KIV_TRY(link.open_consumer("kiv-site-" + encode_token(config_.site), site_filter(config_.site),
                               kAckWait));
    return link;
  }

  // Until the stop, or until the link fails in a way its own reconnection
  // does not mend.
  void serve(NatsLink& link) {
    int failures = 0;
    bool was_connected = true;
    while (!stop_) {
      if (!link.connected()) {
        // was_connected makes one outage one report, instead of one for every 250 ms look.
        if (was_connected) failed("lost the broker; the client reconnects");
        was_connected = false;
        pause(milliseconds(250), stop_);
        continue;
      }
      if (!was_connected) {
        was_connected = true;
        status_.broker = link.connected_url();
        note("reconnected to " + status_.broker);
        status_.last_error.clear();
        report();
      }
      const int64_t now = unix_time_secs();
      drain_outbox(link);
      publish_agents(link, now);
      forget_old_ids(now);
      // One at a time: the consumer holds one message unacknowledged, and a
      // larger batch would wait out the fetch for messages it cannot get.
      auto batch = link.fetch(1, kFetchWait);
      if (!batch) {
        failed(batch.error().message);
        // The pauses before this are 250, 500, 750 and 1000 ms, so five failed fetches in a row
        // span at least 2.5 s. One good fetch sets the count back to 0.
        if (++failures >= 5) return;  // rebuilt from the start
        pause(milliseconds(250) * failures, stop_);
        continue;
      }
      failures = 0;
      take(link, *batch);
    }
  }

  // In stream order; a message that cannot be stored now stops the batch, so
  // that nothing after it is stored first.
  void take(NatsLink& link, std::vector<InboundMessage>& batch) {
    for (auto& message : batch) {
      auto outcome = store_inbound(message, config_.site, registry_, db_, unix_time_secs());
      if (!outcome.why.empty() && outcome.verdict == InboundVerdict::stored) note(outcome.why);
      // Neither acknowledged nor dropped, so the stream delivers it again once kAckWait has
      // passed.
      if (outcome.verdict == InboundVerdict::retry) {
        failed("a message on " + message.subject + " waits: " + outcome.why);
        return;
      }
      if (outcome.verdict == InboundVerdict::dropped) {
        note("dropped a message on " + message.subject + ": " + outcome.why);
        (void)link.drop(message);
        continue;
      }
      // Reached for stored and duplicate alike. The store comes first: if the acknowledgement is
      // lost, the redelivery is checked against the recorded id, whereas the other order could
      // lose the message.
      if (auto acked = link.ack(message); !acked) {
        failed(acked.error().message);
        return;
      }
    }
  }

  // Works through the queue 64 rows at a time until a read comes back empty: 150 rows are read as
  // 64, 64 and 22.
  void drain_outbox(NatsLink& link) {
    for (;;) {
      auto front = outbox_front(db_, 64);
      if (!front || front->empty()) return;
      for (auto& queued : *front) {
        auto published = link.publish(queued.message, milliseconds(5000));
        // An invalid argument lies in the message itself, so trying again cannot help and its row
        // is removed below. Other errors keep the row and stop here, so that no later message
        // overtakes it.
        if (!published && published.error().kind != ErrorKind::invalid_argument) {
          failed("the outbox waits: " + published.error().message);
          return;
        }
        if (!published)
          note("dropped a queued message for " + queued.message.subject + ": " +
               published.error().message);
        // Removed only after the publish, so a crash in between sends the message again under the
        // same id. Going on after a failed removal would read and publish the same row over and
        // over.
        if (auto removed = remove_outgoing(db_, queued.seq); !removed) {
          failed("cannot empty the outbox: " + removed.error().message);
          return;
        }
      }
    }
  }

  void publish_agents(NatsLink& link, int64_t now) {
    const auto at = platform::mono_now();
    if (agents_published_ && at - *agents_published_ < kAgentsEvery) return;
    // Set before the puts, so a failing put is tried again after kAgentsEvery and not on every
    // turn of the loop.
    agents_published_ = at;
    for (const auto& agent : dorv::local_agents_json(home_, now)) {
      auto id = agent.value("id", std::string());
      if (id.empty()) continue;
      if (auto put = link.put_agent(agent_key(config_.site, id), agent.dump()); !put) {
        failed(put.error().message);
        return;
      }
    }
  }

  void forget_old_ids(int64_t now) {
    // last_prune_ starts at 0, so the first call prunes at once and later ones at most hourly.
    if (now - last_prune_ < 3600) return;
    last_prune_ = now;
    (void)forget_stored_before(db_, now - kKeepStoredIdsSecs);
  }

  void failed(const std::string& why) {
    note(why);
    status_.last_error = why;
    report();
  }

  void report() {
    status_.updated = unix_time_secs();
    (void)write_bridge_status(home_, status_);
  }

  Home home_;
  SiteConfig config_;
  Database db_;
  // The look-ups of the local sends, on one kept connection.
  RegistryReader registry_;
  // A reference to the caller's flag, which must outlive the bridge.
  const std::atomic<bool>& stop_;
  BridgeStatus status_;
  std::optional<platform::MonoInstant> agents_published_;
  int64_t last_prune_ = 0;
};

}  // namespace

int run_bridge(const Home& home, const SiteConfig& config, const std::atomic<bool>& stop) {
  auto db = open_bridge_db(home);
  if (!db) {
    note("cannot open the bridge's database: " + db.error().message);
    return 1;
  }
  // Kept in this local until the function returns, so the lock is held for as long as the Bridge
  // runs.
  auto lock = take_bridge_lock(home, milliseconds(1000));
  if (!lock) {
    auto other = read_bridge_status(home);
    (void)platform::write_stderr(
        "dorv: a bridge already runs for this site" +
        (other && other->pid ? " (pid " + std::to_string(other->pid) + ")" : std::string()) +
        (lock.error().kind == ErrorKind::timed_out ? "" : ": " + lock.error().message) + "\n");
    return 1;
  }
  if (!NatsLink::available()) {
    note("this dorv was built without a NATS client");
    return 1;
  }
  Bridge(home, config, std::move(*db), stop).run();
  note("stopped");
  return 0;
}

}  // namespace kiv::bridge

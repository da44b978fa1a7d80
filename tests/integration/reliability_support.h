// Shared pieces of the fault and load tests: listeners and senders as real
// child processes in an isolated temporary home, and a tally of the EVENT
// blocks that listeners wrote, so that a test can tell which messages
// arrived, how often, and which never did.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listener_fixture.h"
#include "platform/child_process.h"
#include "platform/socket.h"

namespace kiv::testing {

// One EVENT block of a listener's standard output.
struct Event {
  std::string type;  // "msg" or "alarm"
  std::string from;  // msg: the sender id as written (escaped)
  std::string body;  // the content as written (escaped)
};
// nullopt for a line that is not a message or alarm block.
std::optional<Event> parse_event(std::string_view line);

// Bodies of the message and alarm blocks seen, with how often each came.
struct EventTally {
  std::map<std::string, int> messages;
  std::map<std::string, int> alarms;
  std::vector<std::string> other_lines;  // anything else on standard output

  void add_line(const std::string& line);
  // Takes every complete line the child has written so far; waits at most
  // `first` for the first one.
  void take_lines(platform::ChildProcess& child,
                  std::chrono::milliseconds first = std::chrono::milliseconds(0));
  // Bodies seen more than once.
  std::vector<std::string> repeated() const;
};

// Takes the child's lines into `tally` until `seen` holds; false when it does
// not within `limit`.
bool tally_until(platform::ChildProcess& child, EventTally& tally,
                 const std::function<bool()>& seen,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// The line of a sender program: which way one message went.
struct SendReport {
  std::string outcome;  // sent, queued, lost, refused
  std::string body;
  long long start_ns = 0;  // monotonic clock before the delivery began
};
std::optional<SendReport> parse_send_report(std::string_view line);

// The monotonic clock in nanoseconds, as the sender programs report it.
long long mono_nanos();

// Reproducible bytes of any value.
std::string random_bytes(uint32_t seed, std::size_t count);

// Fixture: a temporary home (KIV_HOME) and profile (USERPROFILE, so that no
// installed plug-in is ever handed over to), no trace lines, and a working
// folder of its own for every listener (so that no sign-off scan reads the
// folder the tests run in).
class ReliabilityTest : public ListenerProcessTest {
 protected:
  ReliabilityTest();

  // `dorv poll AGENT listen EXTRA...` in the working folder.
  platform::ChildProcess start_listener_only(const std::string& agent,
                                             const std::vector<std::string>& extra = {});
  // Waits until the registry names `pid` for `agent` and the idle-ready marker
  // exists; false after `timeout`.
  bool wait_serving(const std::string& agent, uint32_t pid,
                    std::chrono::milliseconds timeout = kPatience);
  // start_listener_only, then wait_serving; throws when it does not come up.
  platform::ChildProcess start_serving_listener(const std::string& agent,
                                                const std::vector<std::string>& extra = {});
  // kiv_reliability_sender FROM INTERVAL_MS TO..., standard input piped.
  platform::ChildProcess start_sender(const std::string& from, int interval_ms,
                                      const std::vector<std::string>& recipients);
  // A raw connection to the agent's registered listener.
  platform::Socket connect_to_listener(const std::string& agent);

  std::filesystem::path work_dir() const { return root_.path() / "work"; }
};

}  // namespace kiv::testing

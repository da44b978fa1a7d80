/*
 * Turns what child processes print into events, counts and reports, and starts the listeners and
 * senders of the fault and load tests. Listener output goes from the child's pipe through
 * take_lines and parse_event into counts keyed by body, and tally_until repeats that until the
 * caller's condition holds. A listener counts as serving only once wait_serving has seen both its
 * registry entry and its marker file, and connect_to_listener needs that entry to find an address.
 * The start and connect helpers report failure by throwing std::runtime_error, so a test stops at
 * the broken setup step.
 */
#include "reliability_support.h"

#include <random>
#include <stdexcept>
#include <thread>

#include "common/dorvery.h"
#include "common/registry.h"
#include "platform/clock.h"

namespace kiv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fields stay escaped as they were written, so callers compare against escaped text. An alarm
// leaves `from` empty, and its target time is skipped, not returned.
std::optional<Event> parse_event(std::string_view line) {
  constexpr std::string_view kMsg = "<EVENT type=\"msg\" from=\"";
  constexpr std::string_view kAlarm = "<EVENT type=\"alarm\" target-time=\"";
  constexpr std::string_view kClose = "</EVENT>";
  if (!line.ends_with(kClose)) return std::nullopt;
  Event event;
  std::string_view rest;
  if (line.starts_with(kMsg)) {
    event.type = "msg";
    rest = line.substr(kMsg.size());
    // The sender id runs up to the next double quote: for the sender bob the quote is at index 3,
    // and the search for the tag's end starts at index 4.
    auto quote = rest.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    event.from = rest.substr(0, quote);
    rest.remove_prefix(quote + 1);
  } else if (line.starts_with(kAlarm)) {
    event.type = "alarm";
    rest = line.substr(kAlarm.size());
  } else {
    return std::nullopt;
  }
  // Escaping keeps ">" out of attribute values, so the first one ends the tag.
  auto open_end = rest.find('>');
  if (open_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(open_end + 1);
  rest.remove_suffix(kClose.size());
  event.body = rest;
  return event;
}

// Counts go by body alone: the same text from two senders counts as 2, so a test that looks for
// duplicates must give its messages distinct bodies.
void EventTally::add_line(const std::string& line) {
  auto event = parse_event(line);
  if (!event) {
    other_lines.push_back(line);
  } else if (event->type == "msg") {
    ++messages[event->body];
  } else {
    ++alarms[event->body];
  }
}

void EventTally::take_lines(platform::ChildProcess& child, std::chrono::milliseconds first) {
  auto wait = first;
  while (auto line = child.read_stdout_line(wait)) {
    add_line(*line);
    // Only the first read may wait. The later ones take what is already there, and the loop ends
    // at the first read that finds no line.
    wait = 0ms;
  }
}

// Messages come before alarms, each group sorted by body; a body seen three times gives "body x3".
// One message and one alarm with the same text are not a repeat, because the two maps are checked
// separately.
std::vector<std::string> EventTally::repeated() const {
  std::vector<std::string> out;
  for (const auto* tally : {&messages, &alarms})
    for (const auto& [body, times] : *tally)
      if (times > 1) out.push_back(body + " x" + std::to_string(times));
  return out;
}

std::optional<SendReport> parse_send_report(std::string_view line) {
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  // The body may itself contain spaces, so only the outermost two split the line: "sent a b 42"
  // gives sent, "a b" and 42. A line with a single space has first equal to last and is rejected.
  if (first == std::string_view::npos || last == first) return std::nullopt;
  SendReport report;
  report.outcome = line.substr(0, first);
  report.body = line.substr(first + 1, last - first - 1);
  // The last field must be a decimal number, since std::stoll throws on text it cannot convert.
  report.start_ns = std::stoll(std::string(line.substr(last + 1)));
  return report;
}

long long mono_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             platform::mono_now().time_since_epoch())
      .count();
}

std::string random_bytes(uint32_t seed, std::size_t count) {
  std::mt19937 generator(seed);
  // The distribution draws int because the standard does not allow character types here; the cast
  // then keeps the low eight bits.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(count, '\0');
  for (auto& c : out) c = static_cast<char>(byte(generator));
  return out;
}

// The environment is set before any child starts, so that children inherit it. The folder must
// exist by then too, as it is their working directory.
ReliabilityTest::ReliabilityTest() {
  env_.set("USERPROFILE", (root_.path() / "profile").string());
  env_.unset("KIV_TRACE");
  fs::create_directories(work_dir());
}

bool tally_until(platform::ChildProcess& child, EventTally& tally,
                 const std::function<bool()>& seen, std::chrono::milliseconds limit) {
  auto deadline = platform::mono_now() + limit;
  while (platform::mono_now() < deadline) {
    // The short wait makes `seen` run again about every 50 ms even when the child is silent, so a
    // condition may also depend on something other than output. Lines taken stay in the tally
    // after a timeout.
    tally.take_lines(child, std::chrono::milliseconds(50));
    if (seen()) return true;
  }
  return false;
}

platform::ChildProcess ReliabilityTest::start_listener_only(const std::string& agent,
                                                            const std::vector<std::string>& extra) {
  platform::ChildOptions options;
  options.exe = sibling_executable("dorv");
  options.args = {"poll", agent, "listen"};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  options.cwd = work_dir();
  auto child = platform::ChildProcess::start(options);
  if (!child) throw std::runtime_error("cannot start dorv: " + child.error().message);
  // The process handle is moved out of the result object; a plain return of *child would ask for a
  // copy.
  return std::move(*child);
}

bool ReliabilityTest::wait_serving(const std::string& agent, uint32_t pid,
                                   std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        // Comparing the pid keeps an entry left by an earlier listener of the same agent from
        // passing for the new one.
        return lookup_pid(agent, dorvery_home()) == pid && fs::exists(perch(agent) / ".idle-ready");
      },
      timeout);
}

platform::ChildProcess ReliabilityTest::start_serving_listener(
    const std::string& agent, const std::vector<std::string>& extra) {
  auto child = start_listener_only(agent, extra);
  // The exception carries the child's standard error, which would otherwise be lost with the
  // child.
  if (!wait_serving(agent, child.pid()))
    throw std::runtime_error("listener for " + agent +
                             " did not come up: " + child.stderr_so_far());
  return child;
}

platform::ChildProcess ReliabilityTest::start_sender(const std::string& from, int interval_ms,
                                                     const std::vector<std::string>& recipients) {
  platform::ChildOptions options;
  options.exe = sibling_executable("kiv_reliability_sender");
  options.args = {from, std::to_string(interval_ms)};
  options.args.insert(options.args.end(), recipients.begin(), recipients.end());
  options.cwd = work_dir();
  options.pipe_stdin = true;
  auto child = platform::ChildProcess::start(options);
  if (!child) throw std::runtime_error("cannot start a sender: " + child.error().message);
  return std::move(*child);
}

platform::Socket ReliabilityTest::connect_to_listener(const std::string& agent) {
  auto text = lookup_address(agent, dorvery_home());
  if (!text) throw std::runtime_error(agent + " is not registered");
  auto address = platform::parse_socket_address(*text);
  if (!address) throw std::runtime_error("not an address: " + *text);
  auto socket = platform::connect_to(*address, 2s);
  if (!socket) throw std::runtime_error("cannot connect: " + socket.error().message);
  return std::move(*socket);
}

}  // namespace kiv::testing

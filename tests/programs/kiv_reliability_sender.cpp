// A sending agent for the fault and load tests: delivers numbered messages
// with the real sending side and reports, per message, which way it went.
//
// Usage: kiv_reliability_sender FROM INTERVAL_MS RECIPIENT...
// Each line read from standard input is a count N: the next N rounds are
// sent, one message to every recipient per round, INTERVAL_MS apart, and
// then "batch-done" is written. The body of round i to recipient R is
// "m:FROM:R:i", counted on from batch to batch. End of input ends the program.
//
// One standard-output line per message: OUTCOME BODY START_NS, where OUTCOME
// is sent (written to the listener's socket), queued (in the spool), lost or
// refused, and START_NS the monotonic clock in nanoseconds just before the
// delivery began (the same clock for every process of the machine).
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "common/dorvery.h"
#include "common/sender.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"

namespace {

long long mono_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             kiv::platform::mono_now().time_since_epoch())
      .count();
}

void say(const std::string& line) {
  if (!kiv::platform::write_stdout(line + "\n")) std::exit(3);  // the test went away
}

}  // namespace

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  if (argc < 4) return 64;
  const std::string from = argv[1];
  const auto interval = std::chrono::milliseconds(std::atoll(argv[2]));
  const std::vector<std::string> recipients(argv + 3, argv + argc);
  long long round = 0;
  std::string line;
  try {
    const kiv::Home home = kiv::resolve_home_and_dorvery();
    while (std::getline(std::cin, line)) {
      const long long count = std::atoll(line.c_str());
      for (long long n = 0; n < count; ++n, ++round) {
        for (const auto& to : recipients) {
          const std::string body = "m:" + from + ":" + to + ":" + std::to_string(round);
          const long long start = mono_nanos();
          auto outcome = kiv::deliver_message_reporting(to, from, body, home);
          say(std::string(kiv::delivery_outcome_name(outcome)) + " " + body + " " +
              std::to_string(start));
        }
        if (interval.count() > 0) std::this_thread::sleep_for(interval);
      }
      say("batch-done");
    }
  } catch (const kiv::Stop& e) {
    (void)kiv::platform::write_stderr(std::string(e.what()) + "\n");
    return 70;
  }
  return 0;
}

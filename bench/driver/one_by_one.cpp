/*
 * Measures message latency by driving sender and receiver processes over their standard streams.
 * time_in_turn goes round the pairs and has time_one send a single message, wait for its line and
 * take the difference between the read and the stamp. The sender's own report is consumed before
 * the next send, so that commands and reports stay in step. Bursts are not timed here;
 * read_burst_report only checks their final count.
 */
#include "one_by_one.h"

#include <cstdio>

#include "children.h"
#include "message_stamp.h"
#include "proc_stats.h"

namespace kiv::bench {

using namespace std::chrono_literals;

namespace {

// Sends message `n` and returns its latency in nanoseconds.
Result<double> time_one(platform::ChildProcess& sender, platform::ChildProcess& receiver,
                        const std::string& tag, long n, bool receiver_polls) {
  // The result is dropped on purpose: a receiver not seen polling within 2 s is sent the message
  // all the same.
  if (receiver_polls) (void)wait_until_polling(receiver.pid(), 2s);
  KIV_TRY(sender.write_stdin("send " + std::to_string(n) + "\n"));
  std::string id = "id=" + tag + "-";
  for (;;) {
    auto line = read_line_containing(receiver, id, 10s);
    if (!line) return fail(line.error());
    // The clock is read before the line is parsed, so parsing does not add to the latency.
    int64_t now = mono_ns();
    auto stamp = parse_stamp(*line);
    // The text search can match a longer tag: "id=a-" is also found in "id=a-b-3", whose tag is
    // "a-b". Such lines are skipped.
    if (!stamp || stamp->tag != tag) continue;
    if (stamp->number != n)
      return fail(Error::invalid_data("message " + std::to_string(n) + " expected, got " + *line));
    auto done = sender.read_stdout_line(10s);
    if (!done)
      return fail(Error::timed_out("the sender did not report message " + std::to_string(n)));
    // The three numbers are sent, queued and lost, as in read_burst_report. A queued message took
    // another path, so its time would not be comparable.
    if (*done != "done 1 0 0")
      return fail(Error::invalid_data("message " + std::to_string(n) +
                                      " did not go straight to the receiver: " + *done));
    return static_cast<double>(now - stamp->sent_ns);
  }
}

}  // namespace

Result<std::vector<Samples>> time_in_turn(std::vector<MessagePair>& pairs, long count,
                                          long warmup) {
  std::vector<Samples> samples(pairs.size());
  for (long n = 0; n < warmup + count; ++n) {
    for (size_t i = 0; i < pairs.size(); ++i) {
      auto latency =
          time_one(*pairs[i].sender, *pairs[i].receiver, pairs[i].tag, n, pairs[i].receiver_polls);
      if (!latency) return fail(Error::io(pairs[i].tag + ": " + latency.error().message));
      // Message numbers run on through the warmup: with warmup 10 and count 100, numbers 10 to 109
      // are kept.
      if (n >= warmup) samples[i].add(*latency);
    }
  }
  return samples;
}

Result<long> read_burst_report(platform::ChildProcess& sender, long count,
                               std::chrono::seconds limit) {
  auto done = sender.read_stdout_line(limit);
  if (!done) return fail(Error::timed_out("the sender did not finish its burst"));
  long sent = -1, queued = -1, lost = -1;
  // Every message must be accounted for: for a count of 100, "done 97 3 0" passes and returns 3,
  // while "done 97 2 0" fails.
  if (std::sscanf(done->c_str(), "done %ld %ld %ld", &sent, &queued, &lost) != 3 || lost != 0 ||
      sent + queued != count)
    return fail(Error::invalid_data("the sender lost messages: " + *done));
  return queued;
}

}  // namespace kiv::bench

// Timing single messages: the sender is told to send one, the receiver's
// standard output is read until that message's line, and the time from the
// sender's stamp to the read is one sample. A message goes only once the
// receiver is back in its readiness wait, so that each one meets an idle
// receiver. Several pairs are served in turn, one message each, so that all
// of them meet the machine in the same state.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/child_process.h"
#include "stats.h"

namespace kiv::bench {

// A sender that takes "send N" lines (bench_sender, redis_peer publish) and
// sends bodies stamped with `tag`, and the receiver that writes one line per
// message.
struct MessagePair {
  platform::ChildProcess* sender;
  platform::ChildProcess* receiver;
  std::string tag;
  // Whether the receiver waits in poll between messages, so that a message
  // goes once it is back there; false for one that waits elsewhere (a NATS
  // client waits on a condition variable), which is never seen polling.
  bool receiver_polls = true;
};

// Sends messages 0 .. warmup + count - 1 through every pair in turn; the first
// `warmup` of each pair are not counted. One Samples per pair, in order. Fails
// when a message does not arrive in time or a sender reports that it did not
// go straight through.
Result<std::vector<Samples>> time_in_turn(std::vector<MessagePair>& pairs, long count, long warmup);

// Waits at most `limit` for bench_sender's report of a burst of `count`. A
// message that could not reach the listener's socket in time is spooled by
// the sender itself, which is allowed; a lost one fails. Returns how many
// the sender spooled.
Result<long> read_burst_report(platform::ChildProcess& sender, long count,
                               std::chrono::seconds limit);

}  // namespace kiv::bench

// The bodies the benchmark sends: "id=TAG-N t=NANOS", found again in the line
// that the receiver writes (an EVENT block, or a floor's plain line), and the
// exactly-once check over many of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::bench {

struct MessageStamp {
  std::string tag;
  long number = 0;
  int64_t sent_ns = 0;  // the sender's monotonic clock just before the send
};

// The stamp in `line`, or nullopt when the line carries none.
std::optional<MessageStamp> parse_stamp(std::string_view line);

// The nanoseconds of the monotonic clock, which all processes of the machine
// share.
int64_t mono_ns();

// Counts messages per (tag, number) against the set that was sent.
class ExactlyOnce {
 public:
  // Numbers 0 .. count-1 are expected from `tag` (counts add up).
  void expect(const std::string& tag, long first, long count);
  void record(const MessageStamp& stamp);
  long received() const { return received_; }
  // Success when every expected message came exactly once and nothing else
  // came; otherwise the losses, duplicates and strangers, with examples.
  Result<> verdict() const;

 private:
  std::map<std::string, std::vector<int>> seen_;  // per tag, a count per number
  std::map<std::string, long> first_;
  long received_ = 0;
  long strangers_ = 0;
};

}  // namespace kiv::bench

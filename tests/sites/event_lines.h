// The EVENT blocks a listener child wrote, collected as they come.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace kiv::testing {

struct SeenEvent {
  std::string type, from, body;
};

class EventLog {
 public:
  // Takes every complete line written so far.
  void take(platform::ChildProcess& child);
  // Takes lines until `count` events of `type` with `body` came, at most `limit`.
  bool wait_for(platform::ChildProcess& child, const std::string& type, const std::string& body,
                std::chrono::milliseconds limit);
  int count(const std::string& type, const std::string& body) const;
  const std::vector<SeenEvent>& events() const { return events_; }

 private:
  std::vector<SeenEvent> events_;
};

}  // namespace kiv::testing

// A run-once guard that remembers a failure.
//
// std::call_once lets the next caller retry a body that failed; the scenario
// set-up must instead stay failed, so that every later scenario fails the same
// way and none runs in a half-isolated environment. Thread-safe: concurrent
// callers wait until the first one has finished the body.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kiv::scenarios {

class RunOnce {
 public:
  // A body answers nullopt on success or the message of its failure.
  using Body = std::function<std::optional<std::string>()>;

  // Runs `body` at the first call only. Returns nullopt when that run
  // succeeded, otherwise its failure message (an exception's description
  // counts as one), at that call and at every later call.
  std::optional<std::string> run(const Body& body);

 private:
  std::mutex mutex_;
  bool ran_ = false;
  std::optional<std::string> failure_;
};

}  // namespace kiv::scenarios

// The collected output of one standard stream of a child process: a reader
// thread appends what it reads and marks the end; the owner takes complete
// lines, waiting with a timeout. Used by both ChildProcess implementations,
// which also give the accessors they share what they need.
// Thread-safe: one appending thread and one reading thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child_process.h"

namespace kiv::platform {

class ChildOutputBuffer {
 public:
  void append(std::string_view bytes);
  // No more bytes will come.
  void finish();

  // The next complete line without its line feed, waiting at most `timeout`.
  // nullopt on timeout or when the stream ended before a line feed.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);

  // The bytes not yet returned as a line (they stay in the buffer).
  std::string pending();

  // Waits until finish() was called or `deadline` passed; whether it was.
  bool wait_finished(std::chrono::steady_clock::time_point deadline);

 private:
  std::optional<std::string> take_line_locked();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
  bool finished_ = false;
};

// What each platform's ChildProcess::Impl gives the shared accessors in
// child_process.cpp: the child's id and the buffer of one of its streams.
enum class ChildStream { out, err };
uint32_t child_pid(const ChildProcess::Impl& impl);
ChildOutputBuffer& child_output(ChildProcess::Impl& impl, ChildStream stream);

}  // namespace kiv::platform

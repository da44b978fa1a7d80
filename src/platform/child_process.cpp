// The system-independent part of ChildProcess: collecting output into lines,
// and the accessors both platforms share.
#include "platform/child_output_buffer.h"

namespace kiv::platform {

void ChildOutputBuffer::append(std::string_view bytes) {
  {
    std::lock_guard guard(mutex_);
    bytes_.append(bytes);
  }
  // Notified after the lock is released, so a woken reader does not at once block on the mutex.
  changed_.notify_all();
}

void ChildOutputBuffer::finish() {
  {
    std::lock_guard guard(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

// The caller holds mutex_. With "a\nb" buffered this returns "a" and leaves "b"; a lone "\n" gives
// an empty string, which is a line and not nullopt.
std::optional<std::string> ChildOutputBuffer::take_line_locked() {
  size_t end = bytes_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = bytes_.substr(0, end);
  bytes_.erase(0, end + 1);
  return line;
}

namespace {
// now + timeout, saturated instead of overflowing for very long timeouts.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  // Comparing with the room left avoids the addition that would overflow: milliseconds::max()
  // yields time_point::max().
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  return timeout >= room ? std::chrono::steady_clock::time_point::max() : now + timeout;
}
}  // namespace

std::optional<std::string> ChildOutputBuffer::next_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> line;
  // The predicate itself takes the line, and runs before any waiting, so a line already buffered
  // is returned even with a zero timeout. Taking comes before the check of finished_, so lines
  // left after finish() are still handed out one per call; then nullopt comes without waiting.
  changed_.wait_until(lock, deadline_after(timeout), [&] {
    line = take_line_locked();
    return line.has_value() || finished_;
  });
  return line;
}

std::string ChildOutputBuffer::pending() {
  std::lock_guard guard(mutex_);
  return bytes_;
}

bool ChildOutputBuffer::wait_finished(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Gives the predicate's value, so a finished stream yields true even when the deadline has
  // already passed.
  return changed_.wait_until(lock, deadline, [&] { return finished_; });
}

uint32_t ChildProcess::pid() const { return child_pid(*impl_); }

std::optional<std::string> ChildProcess::read_stdout_line(std::chrono::milliseconds timeout) {
  return child_output(*impl_, ChildStream::out).next_line(timeout);
}

std::optional<std::string> ChildProcess::read_stderr_line(std::chrono::milliseconds timeout) {
  return child_output(*impl_, ChildStream::err).next_line(timeout);
}

std::string ChildProcess::stdout_so_far() {
  return child_output(*impl_, ChildStream::out).pending();
}
std::string ChildProcess::stderr_so_far() {
  return child_output(*impl_, ChildStream::err).pending();
}

}  // namespace kiv::platform

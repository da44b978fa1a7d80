#include "platform/console.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "platform/posix_support.h"

namespace kiv::platform {

namespace {

// Waits until `fd` takes more bytes. A stream that another process set to
// non-blocking (a shared terminal, say) reports EAGAIN instead of waiting.
bool wait_writable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, -1);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (entry.revents & POLLOUT) != 0;
}

[[nodiscard]] Result<> write_fd(int fd, std::string_view text, const char* stream) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && wait_writable(fd)) continue;
      return fail(posix::errno_error(std::string("write to ") + stream + " failed", err));
    }
    if (written == 0) return fail(Error::io(std::string("write to ") + stream + " wrote nothing"));
    text.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// At most this much per write of a bounded write: a pipe that polled
// writable has room for it, so the write does not block.
constexpr size_t kBoundedChunk = PIPE_BUF;

// Waits at most `slice` for `fd` to take more bytes; true when it does (or
// reports an error, which the next write returns).
bool writable_within(int fd, std::chrono::milliseconds slice) {
  pollfd entry{fd, POLLOUT, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
  return ready > 0;
}

[[nodiscard]] Result<> write_fd_bounded(int fd, std::string_view text,
                                        std::chrono::milliseconds slice,
                                        const std::function<bool()>& give_up) {
  while (!text.empty()) {
    if (!writable_within(fd, slice)) {
      if (give_up()) return fail(Error::timed_out("write to stdout given up: nobody reads it"));
      continue;
    }
    const size_t chunk = std::min(text.size(), kBoundedChunk);
    ssize_t written = ::write(fd, text.data(), chunk);
    if (written < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
      return fail(posix::errno_error("write to stdout failed", err));
    }
    if (written == 0) return fail(Error::io("write to stdout wrote nothing"));
    text.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// One lock per stream: a text that needs several writes (a full pipe) is
// still not interleaved with another thread's text.
std::mutex& stdout_lock() {
  static std::mutex lock;
  return lock;
}

std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Result<> write_stdout(std::string_view text) {
  std::lock_guard guard(stdout_lock());
  return write_fd(STDOUT_FILENO, text, "stdout");
}

Result<> write_stdout_bounded(std::string_view text, std::chrono::milliseconds slice,
                              const std::function<bool()>& give_up) {
  std::lock_guard guard(stdout_lock());
  return write_fd_bounded(STDOUT_FILENO, text, slice, give_up);
}

Result<> write_stderr(std::string_view text) {
  std::lock_guard guard(stderr_lock());
  return write_fd(STDERR_FILENO, text, "stderr");
}

}  // namespace kiv::platform

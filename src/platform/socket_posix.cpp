/*
 * Carries loopback TCP over POSIX descriptors, from listening or connecting through reading and
 * writing to an orderly or abrupt close. Waiting is done with poll against a fixed instant on the
 * monotonic clock, and the time left is worked out anew after an interruption. Streams are left in
 * blocking mode, so calls that must not wait ask for that with MSG_DONTWAIT. A Socket owns its
 * descriptor, which closes it on every early error return.
 */
#include "platform/socket_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/posix_support.h"
#include "platform/socket.h"

namespace kiv::platform {

using std::chrono::milliseconds;

void SocketTraits::close(intptr_t handle) { ::close(static_cast<int>(handle)); }

namespace {

int fd_of(const Socket& socket) { return static_cast<int>(socket.native()); }

// Milliseconds for poll(): rounded up, so that a wait never ends before its
// time, and capped at what poll accepts.
int poll_millis(MonoClock::duration wait) {
  // A wait of 200 microseconds becomes 1 ms; rounded down it would be 0, and the callers' loops
  // could spin or report a timeout early.
  if (wait <= MonoClock::duration::zero()) return 0;
  auto millis = std::chrono::ceil<milliseconds>(wait).count();
  return static_cast<int>(std::min<int64_t>(millis, INT_MAX));
}

// Polls one descriptor for `events` until `deadline`, retrying interrupted
// polls with the time left. The returned events, 0 on timeout, -1 on error.
int poll_until(int fd, short events, MonoInstant deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, poll_millis(deadline - mono_now()));
    // A hang-up or error also counts as ready, since poll reports those unasked; the caller's next
    // system call then finds the cause.
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

MonoInstant deadline_after(milliseconds wait) {
  auto now = mono_now();
  // Compared before adding, so that a very long wait becomes the latest instant instead of
  // overflowing. A negative wait gives the present, which makes poll look once without waiting.
  if (wait > MonoInstant::max() - now) return MonoInstant::max();
  return now + std::max(wait, milliseconds::zero());
}

}  // namespace

Result<Socket> listen_loopback(int backlog) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fail(posix::errno_error("socket failed", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; local_address tells which port it became.
  address.sin_port = 0;
  if (::bind(fd_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail(posix::errno_error("bind failed", errno));
  if (::listen(fd_of(socket), backlog) != 0)
    return fail(posix::errno_error("listen failed", errno));
  return socket;
}

Result<std::string> local_address(const Socket& socket) {
  // Large enough for either IP family, so getsockname does not truncate the address.
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return fail(posix::errno_error("getsockname failed", errno));
  auto text = posix::address_text(address);
  if (!text) return fail(Error::invalid_data("not an IP socket"));
  return *text;
}

std::vector<bool> wait_any_readable(std::span<const Socket* const> sockets, int32_t timeout_ms) {
  std::vector<pollfd> entries;
  entries.reserve(sockets.size());
  for (const Socket* socket : sockets) entries.push_back({fd_of(*socket), POLLIN, 0});
  std::vector<bool> ready(sockets.size(), false);
  // Fixed once before the loop, so repeated signals cannot stretch the wait.
  const MonoInstant deadline = deadline_after(milliseconds(timeout_ms));
  for (;;) {
    int count = ::poll(entries.data(), entries.size(), poll_millis(deadline - mono_now()));
    if (count == 0) return ready;
    if (count < 0) {
      if (errno == EINTR) continue;
      return ready;
    }
    break;
  }
  // A hang-up or error shows as readable: the next read reports it.
  for (std::size_t i = 0; i < entries.size(); ++i)
    ready[i] = (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return ready;
}

bool wait_readable(const Socket& socket, int32_t timeout_ms) {
  const Socket* one[] = {&socket};
  return wait_any_readable(one, timeout_ms)[0];
}

Result<ReadSome> read_some(const Socket& stream, std::span<std::byte> buffer) {
  // The socket itself is blocking, so without MSG_DONTWAIT a read with nothing queued would hang
  // here.
  ssize_t got = ::recv(fd_of(stream), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got > 0) return ReadSome{static_cast<std::size_t>(got), false};
  // With an empty buffer recv gives 0 on a live stream too, so only a non-empty one proves the
  // end.
  if (got == 0) return ReadSome{0, !buffer.empty()};
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return ReadSome{};
  return fail(posix::errno_error("recv failed", errno));
}

std::size_t bytes_waiting(const Socket& stream) {
  int count = 0;
  if (::ioctl(fd_of(stream), FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<std::size_t>(count);
}

bool was_reset(const Socket& stream) {
  std::byte probe{};
  // MSG_PEEK leaves the byte for the next real read. Waiting data, an orderly end and an empty
  // queue all give false.
  ssize_t got = ::recv(fd_of(stream), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && errno == ECONNRESET;
}

void close_with_reset(Socket& socket) {
  if (!socket.valid()) return;
  // Lingering switched on with zero seconds turns the close into a reset, so the option has to be
  // set before close.
  linger abort_on_close{1, 0};
  (void)::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  socket.close();
}

Result<Socket> accept_connection(const Socket& listening) {
  for (;;) {
    int fd = ::accept4(fd_of(listening), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    // Only an interrupted accept is repeated; other errors go to the caller.
    if (errno != EINTR) return fail(posix::errno_error("accept failed", errno));
  }
}

namespace {

[[nodiscard]] Result<> set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(posix::errno_error("fcntl failed", errno));
  // The flags are read first and one bit is changed, so the descriptor's other status flags
  // survive.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return fail(posix::errno_error("fcntl failed", errno));
  return {};
}

// Waits for a non-blocking connect in progress and reports its outcome.
[[nodiscard]] Result<> finish_connect(int fd, MonoInstant deadline) {
  // The descriptor turns writable, or reports an error, once the attempt is decided; SO_ERROR
  // below tells success from failure.
  int events = poll_until(fd, POLLOUT, deadline);
  if (events == 0) return fail(Error::timed_out("connect timed out"));
  if (events < 0) return fail(posix::errno_error("poll failed", errno));
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
  if (err != 0) return fail(posix::errno_error("connect failed", err));
  return {};
}

}  // namespace

Result<Socket> connect_to(const SocketAddress& address, milliseconds timeout) {
  MonoInstant deadline = deadline_after(timeout);
  auto target = posix::socket_address_of(address);
  if (!target) return fail(Error::invalid_argument("not an IP address: " + address.ip));
  // Non-blocking only while connecting, so that poll and the deadline bound the wait instead of
  // the system's own connect timeout.
  Socket socket(::socket(target->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return fail(posix::errno_error("socket failed", errno));
  socklen_t size = target->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::connect(fd_of(socket), reinterpret_cast<const sockaddr*>(&*target), size) != 0) {
    // An interrupted connect goes on in the background like one in progress, so it is waited for
    // and not called again.
    if (errno != EINPROGRESS && errno != EINTR)
      return fail(posix::errno_error("connect failed", errno));
    KIV_TRY(finish_connect(fd_of(socket), deadline));
  }
  // Blocking mode returns before the stream is handed out, because write_all relies on send
  // waiting for room.
  KIV_TRY(set_blocking(fd_of(socket), true));
  // A peer that completed the connection but never reads must not hold a
  // writer for ever: a send that makes no progress for this long fails.
  timeval send_limit{kSendStallSeconds, 0};
  (void)::setsockopt(fd_of(socket), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  return socket;
}

Result<> read_exact(const Socket& stream, std::span<std::byte> buffer, milliseconds stall,
                    MonoInstant deadline) {
  size_t done = 0;
  while (done < buffer.size()) {
    // The stall limit starts afresh on each pass while the deadline stays. With a stall of 500 ms
    // and 200 ms left, the wait ends after 200 ms and is reported as the deadline.
    MonoInstant wake = std::min(deadline_after(stall), deadline);
    int events = poll_until(fd_of(stream), POLLIN, wake);
    if (events < 0) return fail(posix::errno_error("poll failed", errno));
    if (events == 0)
      return fail(
          Error::timed_out(mono_now() >= deadline ? "read deadline passed" : "read stalled"));
    ssize_t got = ::recv(fd_of(stream), buffer.data() + done, buffer.size() - done, 0);
    if (got < 0) {
      // Readiness can prove false by the time of the read; going back to poll keeps the wait
      // bounded.
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(posix::errno_error("recv failed", errno));
    }
    if (got == 0) return fail(Error::io("connection closed before the expected bytes arrived"));
    // Later reads go in behind the bytes already held: 3 of 8 received leaves room for 5 at offset
    // 3.
    done += static_cast<size_t>(got);
  }
  return {};
}

Result<> write_all(const Socket& stream, std::span<const std::byte> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a closed peer gives EPIPE, never SIGPIPE.
    ssize_t sent = ::send(fd_of(stream), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      // EAGAIN is deliberately not retried: on a blocking stream it means the send time limit ran
      // out, and repeating would undo that limit.
      if (errno == EINTR) continue;
      return fail(posix::errno_error("send failed", errno));
    }
    if (sent == 0) return fail(Error::io("send wrote nothing"));
    // After a failure part of the bytes may already be sent, and the caller is not told how many.
    done += static_cast<size_t>(sent);
  }
  return {};
}

}  // namespace kiv::platform

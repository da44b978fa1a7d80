// Loopback TCP: a listening socket, accepted and connected streams.
//
// Sockets are RAII objects that close on destruction. Every blocking call is
// bounded by a timeout or a deadline on the monotonic clock. Writes never raise
// SIGPIPE. Windows: Winsock (started on first use), WSAPoll. One thread uses a
// socket at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/owned_handle.h"

namespace kiv::platform {

// What OwnedHandle needs of a socket; each platform's file closes one.
struct SocketTraits : IntptrHandleTraits {
  static void close(intptr_t handle);
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(intptr_t handle) : handle_(handle) {}

  bool valid() const { return handle_.valid(); }
  intptr_t native() const { return handle_.get(); }
  void close() { handle_.reset(); }

  static constexpr intptr_t invalid_handle = SocketTraits::none;

 private:
  OwnedHandle<SocketTraits> handle_;
};

struct SocketAddress {
  std::string ip;  // dotted IPv4 or IPv6 text, without brackets
  uint16_t port = 0;
};

// Parses "a.b.c.d:port" or "[v6]:port". nullopt when the text is not an address.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A TCP socket listening on 127.0.0.1 with a system-chosen port.
// The error text is the system's description.
[[nodiscard]] Result<Socket> listen_loopback(int backlog);

// The local address of a bound socket as "127.0.0.1:50731".
[[nodiscard]] Result<std::string> local_address(const Socket& socket);

// One readiness poll for readable normal data (Windows: WSAPoll, POLLRDNORM).
// False on timeout or poll error. A negative timeout is taken as 0.
bool wait_readable(const Socket& socket, int32_t timeout_ms);

// One readiness poll over several sockets, as wait_readable does for one: the
// flag of each socket, in order, true when it is readable, hung up or failed.
// All false on timeout or poll error.
std::vector<bool> wait_any_readable(std::span<const Socket* const> sockets, int32_t timeout_ms);

// What one read of a stream gave.
struct ReadSome {
  std::size_t bytes = 0;  // placed at the start of the buffer
  bool ended = false;     // the peer closed its side: no byte will follow
};
// One read of what has arrived, at most buffer.size() bytes; meant for a
// stream that wait_readable or wait_any_readable reported. A read that would
// wait or was interrupted gives 0 bytes, not ended.
[[nodiscard]] Result<ReadSome> read_some(const Socket& stream, std::span<std::byte> buffer);

// The number of bytes that have arrived on a stream and wait to be read; 0
// when none do or the count cannot be had. A look that does not rely on a
// readiness poll having reported them.
std::size_t bytes_waiting(const Socket& stream);

// Whether the peer has reset the connection, looked at without waiting and
// without taking any byte. Some systems keep the bytes that arrived before a
// reset readable, so a frame read whole may still be one its sender gave up.
bool was_reset(const Socket& stream);

// Closes with a reset (SO_LINGER of 0) instead of an orderly close: the peer
// sees the connection fail, and bytes it sent that were not read are
// dropped. A listening socket so closed resets the connections still waiting
// in its backlog. The socket is invalid afterwards.
void close_with_reset(Socket& socket);

// Accepts one waiting connection.
[[nodiscard]] Result<Socket> accept_connection(const Socket& listening);

// How long a write on a connected stream may make no progress before it fails.
inline constexpr int kSendStallSeconds = 10;

// Connects to `address`, waiting at most `timeout` for the connection. Writes
// on the stream fail after kSendStallSeconds without progress.
[[nodiscard]] Result<Socket> connect_to(const SocketAddress& address,
                                        std::chrono::milliseconds timeout);

// Reads exactly buffer.size() bytes. Fails on end of stream before that
// (ErrorKind::io), when no byte arrives for `stall` (ErrorKind::timed_out) or
// when `deadline` passes (ErrorKind::timed_out).
[[nodiscard]] Result<> read_exact(const Socket& stream, std::span<std::byte> buffer,
                                  std::chrono::milliseconds stall, MonoInstant deadline);

// Writes all bytes, continuing partial writes and retrying interrupted ones.
[[nodiscard]] Result<> write_all(const Socket& stream, std::span<const std::byte> bytes);

// Whether the process at the other end of an accepted loopback connection runs
// as the same user as this process. nullopt when the owner cannot be found
// (Windows under wine reports no owning process).
// Linux: the connection's entry in /proc/net/tcp gives the owning uid.
// Windows: GetExtendedTcpTable gives the owning pid, whose token user SID is
// compared with ours.
std::optional<bool> peer_is_same_user(const Socket& accepted);

// Whether the socket listening at the other end of `connected` (a loopback
// connection this process made) belongs to process `pid`. nullopt when the
// system does not tell.
// Linux: the listening socket's inode from /proc/net/tcp, looked for among
// the descriptors of `pid` (/proc/PID/fd); where those cannot be read, a
// process of another user than the socket's is not its owner.
// Windows: GetExtendedTcpTable's listeners with their owning pids (wine
// reports pid 0 for every socket, which tells nothing).
std::optional<bool> listener_belongs_to(const Socket& connected, uint32_t pid);

}  // namespace kiv::platform

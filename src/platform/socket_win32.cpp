// Loopback TCP through Winsock. Sockets are created without handle
// inheritance, so no child process keeps a listener or a connection alive.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/system_error_win32.h"

namespace kiv::platform {

namespace {

// Winsock is started once per process, on the first socket call of any thread.
bool winsock_started() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET as_socket(intptr_t handle) { return static_cast<SOCKET>(handle); }

Error socket_error() { return Error::io(last_socket_error_text()); }

Error error_of(int code) {
  if (code == WSAETIMEDOUT) return Error::timed_out(system_error_text(code));
  return Error::io(system_error_text(static_cast<uint32_t>(code)));
}

// A new TCP socket that child processes do not inherit.
[[nodiscard]] Result<Socket> new_tcp_socket(int family) {
  if (!winsock_started()) return fail(Error::io("Winsock could not be started"));
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems without WSA_FLAG_NO_HANDLE_INHERIT: clear the flag afterwards.
    s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET)
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) return fail(socket_error());
  return Socket(static_cast<intptr_t>(s));
}

[[nodiscard]] Result<> set_blocking(const Socket& socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  if (ioctlsocket(as_socket(socket.native()), FIONBIO, &non_blocking) != 0)
    return fail(socket_error());
  return {};
}

// Poll of one socket for `events`: >0 ready (revents in `revents`), 0 timed
// out, <0 failed.
int poll_one(const Socket& socket, short events, int timeout_ms, short& revents) {
  WSAPOLLFD entry{};
  entry.fd = as_socket(socket.native());
  entry.events = events;
  int result = WSAPoll(&entry, 1, std::max(timeout_ms, 0));
  revents = entry.revents;
  return result;
}

std::string address_text(const sockaddr_storage& address) {
  char ip[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof(ip));
    port = ntohs(v6.sin6_port);
    std::string text = "[";
    text += ip;
    text += "]:";
    return text + std::to_string(port);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof(ip));
  port = ntohs(v4.sin_port);
  return std::string(ip) + ":" + std::to_string(port);
}

// The socket address of `address`; nullopt when its IP text is not an address.
std::optional<sockaddr_storage> to_sockaddr(const SocketAddress& address, int& length) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  if (inet_pton(AF_INET, address.ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    length = sizeof(sockaddr_in);
    return storage;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  if (inet_pton(AF_INET6, address.ip.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    length = sizeof(sockaddr_in6);
    return storage;
  }
  return std::nullopt;
}

// Waits for a non-blocking connect to finish; its outcome.
[[nodiscard]] Result<> finish_connect(const Socket& socket, std::chrono::milliseconds timeout) {
  auto limit = std::clamp<long long>(timeout.count(), 0, INT_MAX);
  short revents = 0;
  int ready = poll_one(socket, POLLWRNORM, static_cast<int>(limit), revents);
  if (ready < 0) return fail(socket_error());
  if (ready == 0) return fail(Error::timed_out("connection timed out"));
  int code = 0;
  int size = sizeof(code);
  if (getsockopt(as_socket(socket.native()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code),
                 &size) != 0)
    return fail(socket_error());
  if (code != 0) return fail(error_of(code));
  if (!(revents & POLLWRNORM)) return fail(Error::io("connection failed"));
  return {};
}

}  // namespace

void SocketTraits::close(intptr_t handle) { closesocket(as_socket(handle)); }

Result<Socket> listen_loopback(int backlog) {
  auto socket = new_tcp_socket(AF_INET);
  if (!socket) return socket;
  // Without exclusive use, another program could bind the same port with
  // SO_REUSEADDR and take over our connections.
  BOOL exclusive = TRUE;
  setsockopt(as_socket(socket->native()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(as_socket(socket->native()), reinterpret_cast<const sockaddr*>(&address),
           sizeof(address)) != 0)
    return fail(socket_error());
  if (listen(as_socket(socket->native()), backlog) != 0) return fail(socket_error());
  return socket;
}

Result<std::string> local_address(const Socket& socket) {
  sockaddr_storage address{};
  int length = sizeof(address);
  if (getsockname(as_socket(socket.native()), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(socket_error());
  return address_text(address);
}

std::vector<bool> wait_any_readable(std::span<const Socket* const> sockets, int32_t timeout_ms) {
  std::vector<WSAPOLLFD> entries(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    entries[i].fd = as_socket(sockets[i]->native());
    entries[i].events = POLLRDNORM;
  }
  std::vector<bool> ready(sockets.size(), false);
  if (entries.empty()) {
    Sleep(static_cast<DWORD>(std::max(timeout_ms, 0)));
    return ready;
  }
  if (WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), std::max(timeout_ms, 0)) <= 0)
    return ready;
  // A hang-up or error shows as readable, as on POSIX: the next read reports it.
  for (std::size_t i = 0; i < entries.size(); ++i)
    ready[i] = (entries[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  return ready;
}

bool wait_readable(const Socket& socket, int32_t timeout_ms) {
  const Socket* one[] = {&socket};
  return wait_any_readable(one, timeout_ms)[0];
}

Result<ReadSome> read_some(const Socket& stream, std::span<std::byte> buffer) {
  int want = static_cast<int>(std::min<size_t>(buffer.size(), INT_MAX));
  int got = recv(as_socket(stream.native()), reinterpret_cast<char*>(buffer.data()), want, 0);
  if (got > 0) return ReadSome{static_cast<std::size_t>(got), false};
  if (got == 0) return ReadSome{0, want > 0};
  int code = WSAGetLastError();
  if (code == WSAEINTR || code == WSAEWOULDBLOCK) return ReadSome{};
  return fail(error_of(code));
}

std::size_t bytes_waiting(const Socket& stream) {
  u_long count = 0;
  if (ioctlsocket(as_socket(stream.native()), FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

bool was_reset(const Socket& stream) {
  // Accepted sockets block: peek only when the poll says a read would not.
  short revents = 0;
  if (poll_one(stream, POLLRDNORM, 0, revents) <= 0) return false;
  if (!(revents & (POLLRDNORM | POLLHUP | POLLERR))) return false;
  char probe = 0;
  if (recv(as_socket(stream.native()), &probe, 1, MSG_PEEK) >= 0) return false;
  const int code = WSAGetLastError();
  return code == WSAECONNRESET || code == WSAECONNABORTED;
}

void close_with_reset(Socket& socket) {
  if (!socket.valid()) return;
  linger abort_on_close{1, 0};
  setsockopt(as_socket(socket.native()), SOL_SOCKET, SO_LINGER,
             reinterpret_cast<const char*>(&abort_on_close), sizeof(abort_on_close));
  socket.close();
}

Result<Socket> accept_connection(const Socket& listening) {
  SOCKET s = accept(as_socket(listening.native()), nullptr, nullptr);
  if (s == INVALID_SOCKET) return fail(socket_error());
  Socket accepted(static_cast<intptr_t>(s));
  // An accepted socket takes the listener's attributes; make sure all the same.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // It may also take the listener's non-blocking mode; reads wait by polling
  // either way, so a failure here changes nothing that matters.
  (void)set_blocking(accepted, true);
  return accepted;
}

Result<Socket> connect_to(const SocketAddress& address, std::chrono::milliseconds timeout) {
  int length = 0;
  auto target = to_sockaddr(address, length);
  if (!target) return fail(Error::invalid_argument("not an IP address: " + address.ip));
  auto socket = new_tcp_socket(target->ss_family);
  if (!socket) return socket;
  KIV_TRY(set_blocking(*socket, false));
  if (connect(as_socket(socket->native()), reinterpret_cast<const sockaddr*>(&*target), length) !=
      0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(socket_error());
    KIV_TRY(finish_connect(*socket, timeout));
  }
  KIV_TRY(set_blocking(*socket, true));
  // A peer that completed the connection but never reads must not hold a
  // writer for ever: a send that makes no progress for this long fails.
  DWORD send_limit_ms = kSendStallSeconds * 1000;
  (void)setsockopt(as_socket(socket->native()), SOL_SOCKET, SO_SNDTIMEO,
                   reinterpret_cast<const char*>(&send_limit_ms), sizeof send_limit_ms);
  return socket;
}

Result<> read_exact(const Socket& stream, std::span<std::byte> buffer,
                    std::chrono::milliseconds stall, MonoInstant deadline) {
  size_t done = 0;
  while (done < buffer.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - mono_now());
    if (left.count() <= 0) return fail(Error::timed_out("the frame did not arrive in time"));
    auto wait = std::clamp<long long>(std::min(left, stall).count(), 0, INT_MAX);
    short revents = 0;
    int ready = poll_one(stream, POLLRDNORM, static_cast<int>(wait), revents);
    if (ready < 0) return fail(socket_error());
    if (ready == 0) return fail(Error::timed_out("the peer sent nothing in time"));
    // Readable, closed or failed: recv tells which.
    int want = static_cast<int>(std::min<size_t>(buffer.size() - done, INT_MAX));
    int got =
        recv(as_socket(stream.native()), reinterpret_cast<char*>(buffer.data() + done), want, 0);
    if (got == 0) return fail(Error::io("unexpected end of stream"));
    if (got < 0) {
      int code = WSAGetLastError();
      if (code == WSAEINTR || code == WSAEWOULDBLOCK) continue;
      return fail(error_of(code));
    }
    done += static_cast<size_t>(got);
  }
  return {};
}

Result<> write_all(const Socket& stream, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    int want = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX));
    int sent =
        send(as_socket(stream.native()), reinterpret_cast<const char*>(bytes.data()), want, 0);
    if (sent == 0) return fail(Error::io("failed to write whole buffer"));
    if (sent < 0) {
      int code = WSAGetLastError();
      if (code == WSAEINTR) continue;
      return fail(error_of(code));
    }
    bytes = bytes.subspan(static_cast<size_t>(sent));
  }
  return {};
}

}  // namespace kiv::platform

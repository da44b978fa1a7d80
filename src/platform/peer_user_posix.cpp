// The owner of the other end of an accepted loopback connection: asked of the
// kernel for exactly that socket through sock_diag netlink, or, where netlink
// is not available, found in its tables /proc/net/tcp and /proc/net/tcp6
// (which costs a read of every TCP socket of the machine).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/sock_diag_posix.h"
#include "platform/socket.h"
#include "platform/socket_posix.h"

namespace kiv::platform {

namespace {

// The kernel writes each 32-bit word of an address as it lies in memory, in
// hexadecimal, then ':' and the port in host order: "0100007F:C35B".
std::string word_hex(const void* word) {
  uint32_t value = 0;
  std::memcpy(&value, word, sizeof value);
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

std::string port_hex(uint16_t network_port) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", ntohs(network_port));
  return text;
}

// The texts by which `address` appears in /proc/net/tcp (first) and
// /proc/net/tcp6 (second: an IPv4 address there is mapped, ::ffff:a.b.c.d).
std::pair<std::string, std::string> table_keys(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::string port = port_hex(v4.sin_port);
    const unsigned char mapped_prefix[4] = {0, 0, 0xFF, 0xFF};
    std::string mapped = "0000000000000000" + word_hex(mapped_prefix) + word_hex(&v4.sin_addr);
    return {word_hex(&v4.sin_addr) + ":" + port, mapped + ":" + port};
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  std::string words;
  for (int i = 0; i < 4; ++i) words += word_hex(v6.sin6_addr.s6_addr + std::ptrdiff_t{4} * i);
  return {"", words + ":" + port_hex(v6.sin6_port)};
}

// The uid of the row whose local address is `local` and remote address is
// `remote`. A row with inode 0 belongs to no socket any more: a sender that
// closed right after writing leaves its end to the kernel (FIN_WAIT2 or
// TIME_WAIT), whose rows show uid 0. Such a row says nothing about the owner
// and is passed over.
std::optional<uid_t> owner_in_table(const char* table, const std::string& local,
                                    const std::string& remote) {
  if (local.empty()) return std::nullopt;
  auto row = posix::find_tcp_row(table, [&](const posix::TcpTableRow& r) {
    return r.local == local && r.remote == remote && r.state != "06" && r.inode != 0;
  });
  if (!row) return std::nullopt;
  return static_cast<uid_t>(row->uid);
}

// What the kernel says of the socket whose local end is `from` and remote end
// `to`: its owner's uid, or nullopt when the kernel has no owner to tell (the
// socket is orphaned: inode 0) or no such socket. `unavailable` is set when
// netlink itself could not be used.
std::optional<uid_t> diag_owner(const sockaddr_storage& from, const sockaddr_storage& to,
                                bool& unavailable) {
  auto found = posix::diag_lookup(from, to, ~0u, unavailable);
  if (!found || found->inode == 0) return std::nullopt;
  return static_cast<uid_t>(found->uid);
}

}  // namespace

std::optional<bool> peer_is_same_user(const Socket& accepted) {
  int fd = static_cast<int>(accepted.native());
  sockaddr_storage peer{}, local{};
  socklen_t peer_size = sizeof peer, local_size = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
    return std::nullopt;
  if (peer.ss_family != local.ss_family ||
      (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
    return std::nullopt;
  // The connecting socket's own entry: its local end is our peer, its remote
  // end is us.
  bool unavailable = false;
  auto diag = diag_owner(peer, local, unavailable);
  if (!unavailable) {
    if (!diag) return std::nullopt;
    return *diag == ::geteuid();
  }
  auto [peer_v4, peer_v6] = table_keys(peer);
  auto [local_v4, local_v6] = table_keys(local);
  auto owner = owner_in_table("/proc/net/tcp", peer_v4, local_v4);
  if (!owner) owner = owner_in_table("/proc/net/tcp6", peer_v6, local_v6);
  if (!owner) return std::nullopt;
  return *owner == ::geteuid();
}

}  // namespace kiv::platform

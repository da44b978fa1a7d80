// The owner of the other end of an accepted loopback connection: asked of the
// kernel for exactly that socket through sock_diag netlink, or, where netlink
// is not available, found in its tables /proc/net/tcp and /proc/net/tcp6
// (which costs a read of every TCP socket of the machine).
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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

// The sock_diag socket of the calling thread, opened at its first question
// and kept for the thread's life: a listener asks once per connection, and a
// socket made and closed each time cost more than the question. Requests are
// numbered, so that the late answer to a request that timed out is passed
// over rather than read as the answer to the next one.
class DiagSocket {
 public:
  DiagSocket() = default;
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  ~DiagSocket() { drop(); }

  // The socket, opened when none is held; -1 when netlink cannot be opened.
  int get() {
    if (fd_ >= 0) return fd_;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return -1;
    timeval limit{1, 0};  // the kernel answers at once; never wait long
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd_;
  }
  // Closes the socket, and with it any answer still queued on it.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint32_t next_sequence() { return ++sequence_; }

 private:
  int fd_ = -1;
  uint32_t sequence_ = 0;
};

thread_local DiagSocket t_diag;

// Answers queued before the one asked for are skipped, at most this many.
constexpr int kStaleAnswers = 8;

// Sends `message` on the thread's diag socket and receives the answer whose
// sequence number is the message's into `reply`; its length, or -1 when
// netlink did not answer (the socket is then dropped, so that a late answer
// cannot be read for a later question).
template <typename Request>
ssize_t ask_kernel(Request& message, char* reply, std::size_t room) {
  const int fd = t_diag.get();
  if (fd < 0) return -1;
  message.header.nlmsg_seq = t_diag.next_sequence();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    t_diag.drop();
    return -1;
  }
  for (int skipped = 0; skipped <= kStaleAnswers; ++skipped) {
    const ssize_t got = ::recv(fd, reply, room, 0);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) break;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (header->nlmsg_seq == message.header.nlmsg_seq) return got;
  }
  t_diag.drop();
  return -1;
}

// What the kernel says of the socket whose local end is `from` and remote end
// `to`: its owner's uid, or nullopt when the kernel has no owner to tell (the
// socket is orphaned: inode 0) or no such socket. `unavailable` is set when
// netlink itself could not be used.
std::optional<uid_t> diag_owner(const sockaddr_storage& from, const sockaddr_storage& to,
                                bool& unavailable) {
  unavailable = true;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  auto& request = message.request;
  request.sdiag_family = static_cast<__u8>(from.ss_family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    const auto& b = reinterpret_cast<const sockaddr_in&>(to);
    request.id.idiag_sport = a.sin_port;
    request.id.idiag_dport = b.sin_port;
    std::memcpy(request.id.idiag_src, &a.sin_addr, sizeof a.sin_addr);
    std::memcpy(request.id.idiag_dst, &b.sin_addr, sizeof b.sin_addr);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(to);
    request.id.idiag_sport = a.sin6_port;
    request.id.idiag_dport = b.sin6_port;
    std::memcpy(request.id.idiag_src, &a.sin6_addr, sizeof a.sin6_addr);
    std::memcpy(request.id.idiag_dst, &b.sin6_addr, sizeof b.sin6_addr);
  }
  alignas(nlmsghdr) char reply[8192];
  const ssize_t got = ask_kernel(message, reply, sizeof reply);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(header, static_cast<unsigned>(got))) return std::nullopt;
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    // No such socket is an answer; anything else means netlink cannot serve.
    unavailable = error->error != -ENOENT;
    return std::nullopt;
  }
  unavailable = false;
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  if (found->idiag_inode == 0) return std::nullopt;
  return static_cast<uid_t>(found->idiag_uid);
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

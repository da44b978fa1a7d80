// The kernel's sock_diag netlink interface, asked about one TCP socket.
#include "platform/sock_diag_posix.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv::platform::posix {

namespace {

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

}  // namespace

std::optional<DiagSocketInfo> diag_lookup(const sockaddr_storage& from, const sockaddr_storage& to,
                                          uint32_t states, bool& unavailable) {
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
  request.idiag_states = states;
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
  return DiagSocketInfo{found->idiag_uid, found->idiag_inode};
}

}  // namespace kiv::platform::posix

// The kernel's sock_diag netlink interface (Linux), asked about exactly one
// TCP socket: who owns it and which inode it is. Each thread keeps one
// netlink socket for its questions, opened at the first.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace kiv::platform::posix {

struct DiagSocketInfo {
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0: the socket is orphaned (its process closed it)
};

// The TCP socket whose local end is `from` and remote end `to` (for a
// listening socket: `to` of the same family, address and port zero), in one
// of the states of the bit set `states` (1 << TCP_LISTEN, ~0u for any).
// nullopt when the kernel knows no such socket or netlink did not answer;
// `unavailable` is set in the second case, and when netlink cannot be used
// at all.
std::optional<DiagSocketInfo> diag_lookup(const sockaddr_storage& from, const sockaddr_storage& to,
                                          uint32_t states, bool& unavailable);

}  // namespace kiv::platform::posix

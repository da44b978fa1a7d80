// Conversions between socket addresses of the system and their texts, and the
// kernel's table of TCP sockets, shared by the socket and owner files.
// Included only by *_posix.cpp files.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/socket.h"

namespace kiv::platform::posix {

// "127.0.0.1:50731" or "[::1]:50731"; nullopt for a family other than IP.
std::optional<std::string> address_text(const sockaddr_storage& address);

// The system form of `address`; nullopt when its ip is not IPv4 or IPv6 text.
std::optional<sockaddr_storage> socket_address_of(const SocketAddress& address);

// One row of /proc/net/tcp or /proc/net/tcp6: the local and remote ends as
// the kernel writes them ("0100007F:C35B"), the state in hexadecimal ("0A"
// listening, "06" TIME_WAIT), the owner's uid and the socket's inode (0 for
// a socket no process holds any more).
struct TcpTableRow {
  std::string local;
  std::string remote;
  std::string state;
  uint64_t uid = 0;
  uint64_t inode = 0;
};

// The first row of `table` for which `wanted` holds; nullopt when none does
// or the table cannot be read.
std::optional<TcpTableRow> find_tcp_row(const char* table,
                                        const std::function<bool(const TcpTableRow&)>& wanted);

}  // namespace kiv::platform::posix

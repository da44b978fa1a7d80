#include <arpa/inet.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

#include "platform/socket_posix.h"

namespace kiv::platform::posix {

std::optional<std::string> address_text(const sockaddr_storage& address) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (::inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip) == nullptr) return std::nullopt;
    return std::string(ip) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip) == nullptr) return std::nullopt;
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

std::optional<sockaddr_storage> socket_address_of(const SocketAddress& address) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  if (::inet_pton(AF_INET, address.ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    return storage;
  }
  storage = {};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  if (::inet_pton(AF_INET6, address.ip.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    return storage;
  }
  return std::nullopt;
}

std::optional<TcpTableRow> find_tcp_row(const char* table,
                                        const std::function<bool(const TcpTableRow&)>& wanted) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, queues, timer, retransmits;
    uint64_t timeout = 0;
    TcpTableRow row;
    if (!(fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >>
          retransmits >> row.uid >> timeout >> row.inode))
      continue;
    if (wanted(row)) return row;
  }
  return std::nullopt;
}

}  // namespace kiv::platform::posix

// Which process holds the socket listening at the other end of a loopback
// connection: the system's table of listening sockets with their owning
// process ids.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/socket.h"
#include "platform/tcp_table_win32.h"

namespace kiv::platform {

std::optional<bool> listener_belongs_to(const Socket& connected, uint32_t pid) {
  sockaddr_in peer{};
  int length = sizeof peer;
  if (getpeername(static_cast<SOCKET>(connected.native()), reinterpret_cast<sockaddr*>(&peer),
                  &length) != 0 ||
      peer.sin_family != AF_INET)
    return std::nullopt;
  auto buffer = owner_pid_tcp_table(TCP_TABLE_OWNER_PID_LISTENER);
  if (!buffer) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // Ports sit in the low 16 bits, in network order like sin_port.
    if (static_cast<u_short>(row.dwLocalPort) != peer.sin_port) continue;
    if (row.dwLocalAddr != peer.sin_addr.s_addr && row.dwLocalAddr != INADDR_ANY) continue;
    // Wine reports pid 0 for every socket: that tells nothing.
    if (row.dwOwningPid == 0) return std::nullopt;
    return row.dwOwningPid == pid;
  }
  return std::nullopt;
}

}  // namespace kiv::platform

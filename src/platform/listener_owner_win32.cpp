// Which process holds the socket listening at the other end of a loopback
// connection: the system's table of listening sockets with their owning
// process ids.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/socket.h"

namespace kiv::platform {

namespace {

// The listening sockets with owning process ids; the table can grow between
// the size probe and the read, hence the loop.
std::optional<std::vector<std::byte>> listener_table() {
  std::vector<std::byte> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                       AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (result == NO_ERROR && !buffer.empty()) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR) return std::nullopt;
    buffer.assign(size + 1024, std::byte{0});
    size = static_cast<DWORD>(buffer.size());
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> listener_belongs_to(const Socket& connected, uint32_t pid) {
  sockaddr_in peer{};
  int length = sizeof peer;
  if (getpeername(static_cast<SOCKET>(connected.native()), reinterpret_cast<sockaddr*>(&peer),
                  &length) != 0 ||
      peer.sin_family != AF_INET)
    return std::nullopt;
  auto buffer = listener_table();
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

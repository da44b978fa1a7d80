#include "platform/tcp_table_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

namespace kiv::platform {

// The table can grow between the size probe and the read, hence the loop.
std::optional<std::vector<std::byte>> owner_pid_tcp_table(int table_class) {
  std::vector<std::byte> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                       AF_INET, static_cast<TCP_TABLE_CLASS>(table_class), 0);
    if (result == NO_ERROR && !buffer.empty()) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR) return std::nullopt;
    buffer.assign(size + 1024, std::byte{0});
    size = static_cast<DWORD>(buffer.size());
  }
  return std::nullopt;
}

}  // namespace kiv::platform

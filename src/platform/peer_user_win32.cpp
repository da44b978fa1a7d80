// Who is at the other end of an accepted loopback connection: the owning
// process of the connecting socket, from the system's TCP table, and that
// process's user, compared with ours.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/socket.h"
#include "platform/system_error_win32.h"
#include "platform/tcp_table_win32.h"

namespace kiv::platform {

namespace {

struct Endpoints {
  sockaddr_in ours{};
  sockaddr_in theirs{};
};

std::optional<Endpoints> ipv4_endpoints(const Socket& accepted) {
  Endpoints ends;
  int length = sizeof(ends.ours);
  SOCKET s = static_cast<SOCKET>(accepted.native());
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ends.ours), &length) != 0 ||
      ends.ours.sin_family != AF_INET)
    return std::nullopt;
  length = sizeof(ends.theirs);
  if (getpeername(s, reinterpret_cast<sockaddr*>(&ends.theirs), &length) != 0 ||
      ends.theirs.sin_family != AF_INET)
    return std::nullopt;
  return ends;
}

// The pid owning the connecting socket: its row's local end is our peer and
// its remote end is us. 0 when not found (wine reports 0 for every row).
DWORD connecting_pid(const Endpoints& ends) {
  auto buffer = owner_pid_tcp_table(TCP_TABLE_OWNER_PID_CONNECTIONS);
  if (!buffer) return 0;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // Ports sit in the low 16 bits, in network order like sin_port.
    if (row.dwLocalAddr == ends.theirs.sin_addr.s_addr &&
        static_cast<u_short>(row.dwLocalPort) == ends.theirs.sin_port &&
        row.dwRemoteAddr == ends.ours.sin_addr.s_addr &&
        static_cast<u_short>(row.dwRemotePort) == ends.ours.sin_port)
      return row.dwOwningPid;
  }
  return 0;
}

// The user SID of a process's token, as bytes. nullopt with `denied` set when
// the system refuses to show it, which a process of another user causes.
std::optional<std::vector<std::byte>> token_user(HANDLE process, bool& denied) {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) {
    denied = GetLastError() == ERROR_ACCESS_DENIED;
    return std::nullopt;
  }
  UniqueHandle token(raw_token);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<std::byte> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  return buffer;
}

PSID sid_of(std::vector<std::byte>& token_user_bytes) {
  return reinterpret_cast<TOKEN_USER*>(token_user_bytes.data())->User.Sid;
}

}  // namespace

std::optional<bool> peer_is_same_user(const Socket& accepted) {
  auto ends = ipv4_endpoints(accepted);
  if (!ends) return std::nullopt;
  DWORD pid = connecting_pid(*ends);
  if (pid == 0) return std::nullopt;
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    // Our own user's processes can always be queried; a refusal means another
    // user. Any other failure (the sender already gone) tells nothing.
    if (GetLastError() == ERROR_ACCESS_DENIED) return false;
    return std::nullopt;
  }
  bool denied = false;
  auto theirs = token_user(process.get(), denied);
  if (!theirs) return denied ? std::optional<bool>(false) : std::nullopt;
  bool unused = false;
  auto ours = token_user(GetCurrentProcess(), unused);
  if (!ours) return std::nullopt;
  return EqualSid(sid_of(*theirs), sid_of(*ours)) != 0;
}

}  // namespace kiv::platform

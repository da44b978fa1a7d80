// Which process holds the socket listening at the other end of a loopback
// connection: the listening socket's inode, asked of the kernel through
// sock_diag netlink (or found in /proc/net/tcp, which costs a read of every
// TCP socket of the machine, where netlink does not answer), among the
// descriptors of the process asked about.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sock_diag_posix.h"
#include "platform/socket.h"
#include "platform/socket_posix.h"

namespace kiv::platform {

namespace {

struct ListeningSocket {
  uint64_t inode = 0;
  uid_t uid = 0;
};

// "0100007F:C35B": the address word as it lies in memory, then the port in
// host order, as the kernel writes a row's local end.
std::string table_key(const sockaddr_in& address) {
  uint32_t word = 0;
  std::memcpy(&word, &address.sin_addr, sizeof word);
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", word, ntohs(address.sin_port));
  return text;
}

constexpr uint32_t kTcpListen = 10;  // the kernel's TCP_LISTEN state

// The socket listening at `local`, as the kernel's sock_diag tells it.
std::optional<ListeningSocket> listening_diag(const sockaddr_in& local) {
  sockaddr_storage from{}, any{};
  std::memcpy(&from, &local, sizeof local);
  any.ss_family = AF_INET;
  bool unavailable = false;
  auto found = posix::diag_lookup(from, any, 1u << kTcpListen, unavailable);
  if (!found || found->inode == 0) return std::nullopt;
  return ListeningSocket{found->inode, static_cast<uid_t>(found->uid)};
}

// The row of the socket listening (state 0A) at `local`.
std::optional<ListeningSocket> listening_row(const std::string& local) {
  auto row = posix::find_tcp_row("/proc/net/tcp", [&](const posix::TcpTableRow& r) {
    return r.local == local && r.state == "0A" && r.inode != 0;
  });
  if (!row) return std::nullopt;
  return ListeningSocket{row->inode, static_cast<uid_t>(row->uid)};
}

// Whether one of `pid`'s descriptors is the socket `inode`; nullopt when its
// descriptors cannot be read.
std::optional<bool> holds_socket(uint32_t pid, uint64_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) continue;
    if (wanted == std::string_view(target, static_cast<std::size_t>(size))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The listening socket and process last found to hold it, per thread. A
// long-lived sender (the bridge, a multi-recipient send) reaches the same
// listener again and again; while the kernel still has that very socket
// listening there (its inode, which is never given to another socket while
// it lives) and the row still names that pid, the descriptors need not be
// read again. A socket that changed, or another pid, is looked up in full.
struct KnownOwner {
  uint32_t pid = 0;
  uint64_t inode = 0;
};
thread_local KnownOwner known_owner;

}  // namespace

std::optional<bool> listener_belongs_to(const Socket& connected, uint32_t pid) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(static_cast<int>(connected.native()), reinterpret_cast<sockaddr*>(&peer),
                    &size) != 0 ||
      peer.sin_family != AF_INET)
    return std::nullopt;
  auto row = listening_diag(peer);
  if (!row) row = listening_row(table_key(peer));
  if (!row) return std::nullopt;
  if (known_owner.inode == row->inode && known_owner.pid == pid) return true;
  if (auto held = holds_socket(pid, row->inode)) {
    if (*held) known_owner = {pid, row->inode};
    return *held;
  }
  // Another user's process, whose descriptors are closed to us, holds no
  // socket of the listening socket's user.
  struct stat process {};
  const std::string folder = "/proc/" + std::to_string(pid);
  if (::stat(folder.c_str(), &process) != 0) return false;  // gone
  if (process.st_uid != row->uid) return false;
  return std::nullopt;
}

}  // namespace kiv::platform

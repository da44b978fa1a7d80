// The conforming floor of `dorv send`: the least a fresh process must do to
// send one message as the system promises it, with the C library and the
// SQLite C API alone. It opens the registry read-only, selects the
// recipient's address and pid in one statement, connects, writes one frame
// and waits for the listener to close the connection (the "sent" rule);
// no id checks, no owner check, no spool fallback.
//
//   floor_send REGISTRY_FILE RECIPIENT FROM BODY
//
// Exit codes: 0 sent, 1 not sent (the reason on standard error), 2 usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char* why) {
  std::fprintf(stderr, "floor_send: %s\n", why);
  return 1;
}

// "127.0.0.1:PORT" of the recipient, or empty.
std::string look_up(const char* registry, const char* recipient) {
  sqlite3* db = nullptr;
  std::string address;
  if (sqlite3_open_v2(registry, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT address, pid FROM agents WHERE id = ?1", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, recipient, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
      address = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string address = look_up(argv[1], argv[2]);
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("no address");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1)
    return fail("bad address");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return fail("cannot connect");
  const std::string payload = std::string("__REPLY_TO__:") + argv[3] + "\n" + argv[4] + "\n";
  const auto length = static_cast<uint32_t>(payload.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
  frame += payload;
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
    return fail("cannot write");
  char probe = 0;
  const ssize_t got = recv(fd, &probe, 1, 0);  // the listener's close
  close(fd);
  return got == 0 ? 0 : fail("not closed in order");
}

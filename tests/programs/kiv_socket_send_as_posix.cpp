// Sends one message to a loopback listener, optionally as another user.
//
// Usage: kiv_socket_send_as_posix UID|- frame ADDRESS SENDER BODY
//        kiv_socket_send_as_posix UID|- dash ADDRESS SENDER BODY
//        kiv_socket_send_as_posix UID|- deliver RECIPIENT SENDER BODY
// With a UID the process first gives up root for that uid (and its gid).
// "frame" writes one frame to ADDRESS and then keeps the connection open until
// the listener closes it (or 10 s pass), so that the listener sees a
// connection whose owner is still known; it prints "sent". "dash" writes the
// frame and ends at once, as an intruder would, printing nothing. "deliver" runs
// deliver_message_reporting (home from KIV_HOME) and prints its outcome:
// "sent", "queued", "lost" or "refused".
// Exit status 0 when the message went out as asked, 1 on failure, 2 on usage.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/dorvery.h"
#include "common/protocol.h"
#include "common/sender.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace {

using namespace std::chrono_literals;

bool drop_to(const std::string& uid_text) {
  if (uid_text == "-") return true;
  const auto uid = static_cast<uid_t>(std::strtoul(uid_text.c_str(), nullptr, 10));
  return ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// Waits for the listener's close: the read fails at end of stream.
void wait_for_close(const kiv::platform::Socket& stream) {
  std::array<std::byte, 1> byte{};
  (void)kiv::platform::read_exact(stream, byte, 10s, kiv::platform::mono_now() + 10s);
}

int send_frame(const char* address_text, const char* sender, const char* body, bool dash) {
  const auto address = kiv::platform::parse_socket_address(address_text);
  if (!address) return 2;
  // A listener may refuse an intruder's connection with a reset before its
  // frame is written whole, even before the connect has reported success:
  // that is the intruder's expected lot, not a failure.
  auto stream = kiv::platform::connect_to(*address, 2s);
  if (!stream) return dash ? 0 : 1;
  if (!kiv::write_message(*stream, sender, body)) return dash ? 0 : 1;
  if (dash) return 0;
  std::printf("sent\n");
  std::fflush(stdout);
  wait_for_close(*stream);
  return 0;
}

int deliver(const char* recipient, const char* sender, const char* body) {
  auto outcome =
      kiv::deliver_message_reporting(recipient, sender, body, kiv::resolve_home_and_dorvery());
  std::printf("%s\n", std::string(kiv::delivery_outcome_name(outcome)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: kiv_socket_send_as_posix UID|- frame|dash|deliver TO SENDER BODY\n");
    return 2;
  }
  kiv::platform::ignore_broken_pipe();
  if (!drop_to(argv[1])) {
    std::perror("setuid");
    return 1;
  }
  const std::string mode = argv[2];
  if (mode == "frame" || mode == "dash")
    return send_frame(argv[3], argv[4], argv[5], mode == "dash");
  if (mode == "deliver") return deliver(argv[3], argv[4], argv[5]);
  return 2;
}

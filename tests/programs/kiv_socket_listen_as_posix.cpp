// Runs an agent's loopback listener as another user.
//
// Usage: kiv_socket_listen_as_posix UID AGENT_ID   (home from KIV_HOME)
// Gives up root for UID (and its gid), binds and registers the listener and
// prints "ready". Then, for every line read from standard input, it waits up to
// 3 s for one message and prints "received " followed by its sender id, "|"
// and its body with each line feed written as "|", or "absent". Ends at the end of its input,
// releasing the listener. Exit status 1 when the bind fails, 2 on usage.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "common/dorvery.h"
#include "common/listener_socket.h"
#include "platform/clock.h"

namespace {

using namespace std::chrono_literals;

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n') c = '|';
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kiv_socket_listen_as_posix UID AGENT_ID\n");
    return 2;
  }
  const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
    std::perror("setuid");
    return 1;
  }
  const kiv::Home home = kiv::resolve_home_and_dorvery();
  auto listener = kiv::bind_listener_socket(argv[2], 500ms, home,
                                            kiv::info_path(kiv::perch_dir(home, argv[2])));
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    // One call waits at most one poll slice.
    const auto deadline = kiv::platform::mono_now() + 3s;
    std::optional<kiv::Message> message;
    while (!message && kiv::platform::mono_now() < deadline)
      message = kiv::receive_message(*listener, deadline);
    kiv::settle_message(*listener, true);
    std::printf("%s\n",
                message ? ("received " + message->from_id + "|" + one_line(message->body)).c_str()
                        : "absent");
    std::fflush(stdout);
  }
  return 0;
}

/*
 * Picks a loopback port by listening on one the system chooses, and detects a started server by
 * connecting repeatedly until one attempt succeeds.
 */
#include "server_port.h"

#include <chrono>
#include <thread>

#include "platform/socket.h"

namespace kiv::bench {

using namespace std::chrono_literals;

Result<std::string> free_port() {
  auto socket = platform::listen_loopback(1);
  if (!socket) return fail(socket.error());
  auto address = platform::local_address(*socket);
  if (!address) return fail(address.error());
  return address->substr(address->rfind(':') + 1);
}

Result<> wait_accepting(const std::string& port, const std::string& server) {
  auto address = platform::parse_socket_address("127.0.0.1:" + port);
  // 200 tries with 50 ms pauses make 10 s when connections are refused at once.
  for (int i = 0; i < 200; ++i) {
    if (platform::connect_to(*address, 1s)) return {};
    std::this_thread::sleep_for(50ms);
  }
  return fail(Error::timed_out(server + " did not accept connections"));
}

}  // namespace kiv::bench

// A child program for the peer-owner test: switches to the user id of its
// first argument, connects to the loopback address of its second argument,
// writes "hi" and keeps the connection until the other side closes it.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "platform/socket.h"

namespace platform = kiv::platform;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (::setuid(static_cast<uid_t>(std::stoul(argv[1]))) != 0) return 3;
  auto address = platform::parse_socket_address(argv[2]);
  if (!address) return 4;
  auto stream = platform::connect_to(*address, std::chrono::seconds(5));
  if (!stream) return 5;
  const std::array<std::byte, 2> hello = {std::byte{'h'}, std::byte{'i'}};
  if (!platform::write_all(*stream, hello)) return 6;
  // Wait for the other side to close: its end of stream ends this read.
  std::array<std::byte, 1> byte{};
  (void)platform::read_exact(*stream, byte, std::chrono::seconds(10),
                             platform::mono_now() + std::chrono::seconds(10));
  return 0;
}

// The floor of an idle listener: a process that wakes as often as a listener
// does and does the least a turn must do.
//
//   floor_idle POLL_MS FILE
//
// Binds a loopback socket and writes "ready". Then, forever: one metadata
// read of FILE (its modification time; the file need not exist) and one
// readiness wait of POLL_MS on the socket, which nobody connects to. Ends
// when killed. Exit codes: 2 usage, 3 socket failure.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/socket.h"

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  if (argc != 3) return 2;
  std::string_view text = argv[1];
  int32_t poll_ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), poll_ms);
  if (ec != std::errc() || end != text.data() + text.size() || poll_ms <= 0) return 2;
  const std::filesystem::path file = argv[2];
  auto listening = kiv::platform::listen_loopback(128);
  if (!listening) return 3;
  (void)kiv::platform::write_stdout("ready\n");
  for (;;) {
    std::error_code error;
    (void)std::filesystem::last_write_time(file, error);
    (void)kiv::platform::wait_readable(*listening, poll_ms);
  }
}

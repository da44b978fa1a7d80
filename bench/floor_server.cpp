// The floor of a listener's live message: the least a process must do to take
// one framed message from a loopback socket and hand it on as a line.
//
//   floor_server POLL_MS
//
// Binds 127.0.0.1 on a system-chosen port with the listener's listen queue
// of 128 and writes "listening ADDRESS".
// Then, forever: one readiness wait of at most POLL_MS, and when a connection
// waits, accept it, read one frame (4-byte big-endian length and payload) and
// write its sender id and body, a space between and line feeds turned into
// spaces, as one line to standard output; a frame that cannot be read is reported on standard
// error. No registry, no spool, no markers. Ends when standard output is closed. Exit codes: 2
// usage, 3 socket failure, 0 output closed.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame_reader.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace {

bool serve_one(const kiv::platform::Socket& listening) {
  auto connection = kiv::platform::accept_connection(listening);
  if (!connection) return true;
  auto message = kiv::read_message(*connection, std::chrono::milliseconds(2000),
                                   kiv::platform::mono_now() + std::chrono::seconds(10));
  if (!message) {
    // Reported, so that a message the benchmark misses can be told apart
    // from one that never came.
    (void)kiv::platform::write_stderr(
        "floor_server: a frame was dropped: " + message.error().message + "\n");
    return true;
  }
  std::string line = message->from_id + " " + message->body;
  for (char& c : line)
    if (c == '\n') c = ' ';
  line += '\n';
  return kiv::platform::write_stdout(line).has_value();
}

// A positive decimal number, or 0 when the text is not one.
int32_t positive(std::string_view text) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0 ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  if (argc != 2) return 2;
  int32_t poll_ms = positive(argv[1]);
  if (poll_ms == 0) return 2;
  auto listening = kiv::platform::listen_loopback(128);
  if (!listening) return 3;
  auto address = kiv::platform::local_address(*listening);
  if (!address) return 3;
  if (!kiv::platform::write_stdout("listening " + *address + "\n")) return 0;
  for (;;) {
    if (!kiv::platform::wait_readable(*listening, poll_ms)) continue;
    if (!serve_one(*listening)) return 0;
  }
}

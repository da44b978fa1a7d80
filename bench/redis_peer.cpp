// The peer of the live-message figure: one message through Redis publish and
// subscribe on kept connections, the way a broker-based design would carry it.
//
//   redis_peer subscribe PORT CHANNEL TAG  writes "subscribed", then the
//                                          payload of each message of the
//                                          publisher TAG as one line
//   redis_peer publish PORT CHANNEL TAG    takes "send N" lines on standard
//                                          input like bench_sender and
//                                          answers "done 1 0 0" ("done 0 1 0"
//                                          when nobody heard it)
//
// The server is 127.0.0.1:PORT. Payloads have a fixed length
// ("id=TAG-NNNNNNNNN t=" and 20 digits of the monotonic clock in nanoseconds),
// so that every reply and every pushed message is read with one exact read,
// as a buffering client would. Exit codes: 0 done, 2 usage, 3 connection or
// protocol failure.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace {

using kiv::platform::Socket;
constexpr std::chrono::milliseconds kStall{5000};

std::string bulk(const std::string& text) {
  return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

std::string command(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& w : words) out += bulk(w);
  return out;
}

bool send_text(const Socket& s, const std::string& text) {
  return kiv::platform::write_all(s, std::as_bytes(std::span(text.data(), text.size())))
      .has_value();
}

// Reads exactly `size` bytes, or nothing on failure or after a long stall.
std::optional<std::string> read_bytes(const Socket& s, size_t size) {
  std::string text(size, '\0');
  auto got = kiv::platform::read_exact(s, std::as_writable_bytes(std::span(text.data(), size)),
                                       kStall, kiv::platform::mono_now() + std::chrono::hours(24));
  if (!got) return std::nullopt;
  return text;
}

std::optional<Socket> connect_local(const std::string& port) {
  auto address = kiv::platform::parse_socket_address("127.0.0.1:" + port);
  if (!address) return std::nullopt;
  auto s = kiv::platform::connect_to(*address, std::chrono::seconds(2));
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::string payload_for(const std::string& tag, long n) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   kiv::platform::mono_now().time_since_epoch())
                   .count();
  char text[96];
  std::snprintf(text, sizeof text, "id=%s-%09ld t=%020lld", tag.c_str(), n,
                static_cast<long long>(nanos));
  return text;
}

size_t payload_size(const std::string& tag) { return payload_for(tag, 0).size(); }

int subscribe(const Socket& s, const std::string& channel, const std::string& tag) {
  if (!send_text(s, command({"SUBSCRIBE", channel}))) return 3;
  const std::string confirm = "*3\r\n" + bulk("subscribe") + bulk(channel) + ":1\r\n";
  if (read_bytes(s, confirm.size()) != confirm) return 3;
  if (!kiv::platform::write_stdout("subscribed\n")) return 0;
  const size_t size = payload_size(tag);
  const std::string head =
      "*3\r\n" + bulk("message") + bulk(channel) + "$" + std::to_string(size) + "\r\n";
  for (;;) {
    auto message = read_bytes(s, head.size() + size + 2);
    if (!message || !message->starts_with(head)) return 3;
    std::string line = message->substr(head.size(), size) + "\n";
    if (!kiv::platform::write_stdout(line)) return 0;
  }
}

int publish(const Socket& s, const std::string& channel, const std::string& tag) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.starts_with("send ")) return 2;
    long n = std::stol(line.substr(5));
    if (!send_text(s, command({"PUBLISH", channel, payload_for(tag, n)}))) return 3;
    auto reply = read_bytes(s, 4);
    if (!reply) return 3;
    bool heard = *reply == ":1\r\n";
    if (!kiv::platform::write_stdout(heard ? "done 1 0 0\n" : "done 0 1 0\n")) return 0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  if (argc != 5) return 2;
  std::string role = argv[1];
  if (role != "subscribe" && role != "publish") return 2;
  auto s = connect_local(argv[2]);
  if (!s) return 3;
  if (role == "subscribe") return subscribe(*s, argv[3], argv[4]);
  return publish(*s, argv[3], argv[4]);
}

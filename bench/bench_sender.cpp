// A sender that the benchmark drives through its standard input, so that the
// moment of each send is taken inside the sending process.
//
//   bench_sender agent RECIPIENT FROM TAG   sends with deliver_message, its
//                                           registry look-up kept (a
//                                           long-lived sender)
//   bench_sender raw ADDRESS FROM TAG       writes one frame to ADDRESS
//                                           (host:port) per message: the
//                                           same bytes without the registry;
//                                           a connection that fails is tried
//                                           again (five tries), as there is
//                                           no spool to fall back on
//
// Commands, one per line on standard input:
//   send N             one message, id TAG-N
//   burst FIRST COUNT  COUNT messages, ids TAG-FIRST onwards, back to back
// Every body is "id=TAG-N t=NANOS", NANOS being the monotonic clock read just
// before the send, which the benchmark subtracts from the moment it reads the
// EVENT line. After each command one line goes to standard output:
//   done SENT QUEUED LOST   how the messages went (raw: never queued; lost
//                           after five failed tries)
// The program ends at the end of its input. KIV_HOME comes from the
// environment. Exit codes: 0 done, 2 usage, 3 stopped.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "base/error.h"
#include "common/dorvery.h"
#include "common/protocol.h"
#include "common/registry_reader.h"
#include "common/sender.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace {

struct Target {
  bool raw = false;
  std::string recipient;  // agent id, or the address in raw mode
  std::string from;
  std::string tag;
  kiv::Home home;  // agent mode: resolved once at the start
  // agent mode: the registry look-up kept for the process's life, as a
  // long-lived sender keeps it
  std::optional<kiv::RegistryReader> registry;
};

struct Tally {
  long sent = 0, queued = 0, lost = 0;
};

std::string body_for(const Target& target, long n) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   kiv::platform::mono_now().time_since_epoch())
                   .count();
  return "id=" + target.tag + "-" + std::to_string(n) + " t=" + std::to_string(nanos);
}

// One frame on a connection of its own. Like deliver_message, it then waits
// (at most 5 s) for the receiver to close the connection, so that each sender
// keeps at most one connection in the receiver's listen queue.
bool send_raw(const std::string& address, const std::string& from, const std::string& body) {
  auto parsed = kiv::platform::parse_socket_address(address);
  if (!parsed) return false;
  auto stream = kiv::platform::connect_to(*parsed, kiv::CONNECT_TIMEOUT);
  if (!stream) return false;
  if (!kiv::write_message(*stream, from, body)) return false;
  (void)kiv::platform::wait_readable(*stream, 5000);
  return true;
}

void send_one(Target& target, long n, Tally& tally) {
  std::string body = body_for(target, n);
  if (target.raw) {
    constexpr int kTries = 5;
    for (int i = 0; i < kTries; ++i)
      if (send_raw(target.recipient, target.from, body)) {
        tally.sent++;
        return;
      }
    tally.lost++;
    return;
  }
  switch (kiv::deliver_message_reporting(target.recipient, target.from, body, *target.registry)) {
    case kiv::DeliveryOutcome::sent:
      tally.sent++;
      break;
    case kiv::DeliveryOutcome::queued:
      tally.queued++;
      break;
    default:
      tally.lost++;
      break;
  }
}

// Runs one command line; false for a line that is not a command.
bool run_command(Target& target, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  long first = 0, count = 1;
  in >> verb >> first;
  if (verb == "burst") in >> count;
  if (!in || (verb != "send" && verb != "burst") || count < 0) return false;
  Tally tally;
  for (long i = 0; i < count; ++i) send_one(target, first + i, tally);
  return kiv::platform::write_stdout("done " + std::to_string(tally.sent) + " " +
                                     std::to_string(tally.queued) + " " +
                                     std::to_string(tally.lost) + "\n")
      .has_value();
}

}  // namespace

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  if (argc != 5) return 2;
  std::string mode = argv[1];
  if (mode != "agent" && mode != "raw") return 2;
  Target target{mode == "raw", argv[2], argv[3], argv[4]};
  try {
    if (!target.raw) {
      target.home = kiv::resolve_home_and_dorvery();
      target.registry.emplace(target.home);
    }
    std::string line;
    while (std::getline(std::cin, line))
      if (!run_command(target, line)) return 2;
  } catch (const kiv::Stop& e) {
    (void)kiv::platform::write_stderr(std::string("bench_sender: ") + e.what() + "\n");
    return 3;
  }
  return 0;
}

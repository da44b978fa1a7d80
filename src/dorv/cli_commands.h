// The sub-commands of the dorv command line, after parsing and the id checks.
// Each returns the process's exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kiv::dorv {

// Exit code of a listener or command ended by the system's fatal error.
inline constexpr int kFatalExit = 70;

struct PollArgs {
  std::string agent_id;
  bool live = false;
  bool psyche = false;
  bool force = false;
  std::string mode = "msg";
  std::chrono::milliseconds poll_interval{500};
  std::optional<std::string> session_id;
  std::optional<uint64_t> pulse_after_secs;
  bool exit_after_drain = false;
};

struct SendArgs {
  std::string recipient_id;  // one id or several separated by commas
  bool all = false;          // every agent with a live listener instead
  std::string sender_id;
  std::string body;
};

struct AlarmArgs {
  std::string agent_id;
  std::optional<int64_t> at_epoch;
  std::optional<int64_t> in_secs;
  std::string message;
};

int run_poll(const PollArgs& args);
// One outcome line per recipient; 1 when any message was lost (cli_send_many.cpp).
int run_send(const SendArgs& args);
int run_alarm(const AlarmArgs& args);
int run_stop(const std::string& agent_id);

}  // namespace kiv::dorv

// The exit codes of the dorv executable, one list for every command and for
// the listener, as main returns them.
#pragma once

namespace kiv::dorv {

enum class ExitStatus : int {
  success = 0,
  // A command that failed, a duplicate listener, a failed bind or hand-off.
  failure = 1,
  // The listener runs under a wrapper that manages upgrades itself.
  handoff_deferred = 2,
  // A hand-off child gives the agent back to its parent.
  handoff_bubbled = 42,
  usage = 64,
  // A service the command needs cannot be had here (dorv-sites is missing).
  unavailable = 69,
  // Ended by the system's fatal error.
  fatal = 70,
};

constexpr int exit_code(ExitStatus status) { return static_cast<int>(status); }

}  // namespace kiv::dorv

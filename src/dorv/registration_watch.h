// The listener's place in the registry kept: one idle connection to the
// registry held for the listener's life, so that the registry's write-ahead
// files stay in place between the look-ups of senders instead of being made
// and removed by each one, and a check every few seconds that the registry
// still names the listener. A registry deleted, replaced or damaged, or one
// that lost the listener's row, gets the row again, so that senders, "dorv
// agents" and "dorv send --all" find the listener without a restart.
//
// Owned by the listener's thread (ListenerState).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/home_paths.h"
#include "common/kept_connection.h"
#include "common/listener_socket.h"
#include "platform/clock.h"

namespace kiv::dorv {

class RegistrationWatch {
 public:
  // Keeps a connection to the registry of `home`.
  void open(const Home& home, platform::MonoInstant now);

  // Once every few seconds: opens the kept connection anew when its files
  // changed, and registers `listener` again when the registry does not name
  // it with its address and this process. Nothing once the listener was
  // withdrawn from the registry. `now` tells whether the check is due.
  void keep_registered(const ListenerSocket& listener, platform::MonoInstant now);

 private:
  static constexpr std::chrono::seconds kCheckInterval{3};

  Home home_;
  KeptConnection kept_;
  std::optional<platform::MonoInstant> next_check_;
};

}  // namespace kiv::dorv

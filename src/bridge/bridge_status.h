// The running bridge's report, home/bridge/status.json: its pid, site, the
// broker it is connected to and its last error, rewritten whole as those
// change. "dorv bridge --status" reads it; the bridge's lock says whether
// the pid still holds the site. Thread-safe; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "common/home_paths.h"

namespace kiv::bridge {

struct BridgeStatus {
  uint32_t pid = 0;
  std::string site;
  std::string broker;  // the connected server's URL; empty while disconnected
  std::string last_error;
  int64_t updated = 0;  // epoch seconds
};

[[nodiscard]] Result<> write_bridge_status(const Home& home, const BridgeStatus& status);
std::optional<BridgeStatus> read_bridge_status(const Home& home);

}  // namespace kiv::bridge

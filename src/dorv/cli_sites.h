// The dorv commands that reach other sites: "dorv bridge" (foreground,
// --detach, --status), "dorv agents --sites", and the part of "dorv send"
// and "dorv alarm" that sends to "<id>@<site>" recipients. With no broker
// configured none of this reads more than the configuration, and a local
// send never calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/remote_address.h"
#include "common/home_paths.h"
#include "dorv/cli_output.h"

namespace kiv::dorv {

struct BridgeArgs {
  bool detach = false;
  bool status = false;
};

// 64 when no broker is configured (or the configuration is malformed).
int run_bridge_command(const BridgeArgs& args);

// Prints the local agents `local` (the "dorv agents --json" array) with the
// agents of the other sites their bridges publish, as a table with a SITE
// column or as one JSON array whose elements gain "site".
int run_agents_with_sites(const Home& home, const OrderedJson& local, bool json, int64_t now);

// Sends `body` to every remote recipient in `to` (each with a site other
// than this one), one outcome line each; false when any was lost. `epoch`
// for an alarm. 64 is the caller's to return when this answers nullopt: no
// broker is configured, which it says.
std::optional<bool> send_to_sites(const Home& home, const std::vector<bridge::Address>& to,
                                  const std::string& sender_id, const std::string& body,
                                  std::optional<int64_t> epoch);

// The remote agents (other sites) whose listener runs, as addresses, for
// --all-sites; nullopt when no broker is configured or it cannot be asked.
std::optional<std::vector<bridge::Address>> listening_remote_agents(const Home& home);

// This site's id when a broker is configured; nullopt otherwise (said).
std::optional<std::string> configured_site(const Home& home);

}  // namespace kiv::dorv

// The hand-over of the commands that need a broker. The dorv that plug-in
// users run is one static file without the NATS client; dorv-sites, the same
// program linked with Debian's shared client, sits beside it where the
// client was found. A dorv without a client runs dorv-sites with its own
// arguments and standard streams and ends with its exit code; dorv-sites
// (or a build with a static client) does the work itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/home_paths.h"

namespace kiv::dorv {

// Whether a broker is configured for `home` (a malformed configuration counts
// as configured: the command that needs it reports it).
bool broker_configured(const Home& home);

// How a command is handed over: a short one is run as a child that this
// process waits for; the foreground bridge runs in place of this process
// (POSIX: the same process, so a kill or signal meant for it reaches it).
enum class Handover { child, in_place };

// nullopt when this executable reaches a broker itself; otherwise runs
// dorv-sites beside this executable with `args` (the arguments after the
// program's name) and the same standard streams, and returns its exit code
// (in place on POSIX: returns only when it cannot). When dorv-sites is
// missing or does not start (the loader refuses it without libnats: exit
// 127, or "--version" fails before running in place), says that reaching
// other sites needs dorv-sites and Debian's libnats3.4 and returns 69.
std::optional<int> hand_to_sites(const std::vector<std::string>& args,
                                 Handover how = Handover::child);

}  // namespace kiv::dorv

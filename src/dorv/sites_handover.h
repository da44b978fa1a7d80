// The hand-over of the commands that need a broker. The dorv that plug-in
// users run is one static file without the NATS client; dorv-sites, the same
// program linked with Debian's shared client, sits beside it where the
// client was found. A dorv without a client runs dorv-sites in its place
// (POSIX: the same process, so signals and kills reach it) with its own
// arguments and standard streams; dorv-sites (or a build with a static
// client) does the work itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/home_paths.h"

namespace kiv::dorv {

// Whether a broker is configured for `home` (a malformed configuration counts
// as configured: the command that needs it reports it).
bool broker_configured(const Home& home);

// nullopt when this executable reaches a broker itself; otherwise runs
// dorv-sites beside this executable in its place with `args` (the arguments
// after the program's name): POSIX returns only when it cannot, Windows with
// its exit code. When dorv-sites is missing or does not start (checked first
// with "--version"), says that reaching other sites needs dorv-sites and
// Debian's libnats3.4 and returns 69.
std::optional<int> hand_to_sites(const std::vector<std::string>& args);

}  // namespace kiv::dorv

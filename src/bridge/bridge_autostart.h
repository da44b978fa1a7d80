// A listener's start-up look at its site's bridge: when a broker is
// configured and no bridge runs, one is started in the background (the
// bridge's lock settles two listeners starting at once). With nothing
// configured this reads the settings and starts nothing. A dorv built
// without the NATS client starts the bridge of dorv-sites beside it instead,
// and none when there is no dorv-sites. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>

#include "common/home_paths.h"

namespace kiv::bridge {

// The name of the executable that reaches other sites, without a suffix.
inline constexpr const char* kSitesProgram = "dorv-sites";

void start_site_bridge_if_configured(const Home& home);

// dorv-sites in the folder of the running executable, when it is there.
std::optional<std::filesystem::path> sites_program_beside();

}  // namespace kiv::bridge

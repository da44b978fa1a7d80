// A listener's start-up look at its site's bridge: when a broker is
// configured and no bridge runs, one is started in the background (the
// bridge's lock settles two listeners starting at once). With nothing
// configured this reads the settings and starts nothing. Thread-safe.
#pragma once

#include "common/home_paths.h"

namespace kiv::bridge {

void start_site_bridge_if_configured(const Home& home);

}  // namespace kiv::bridge

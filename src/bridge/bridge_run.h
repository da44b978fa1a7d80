// "dorv bridge": the one long-running process of a site that carries its
// messages to and from the broker. It holds home/bridge/bridge.lock for its
// life (one bridge per site), keeps the stream and the agents' bucket,
// stores what its site's durable consumer delivers (acknowledged only once
// stored), empties the outbox in order, publishes its agents every few
// seconds, and reconnects by itself with a bounded backoff.
//
// Runs on the calling thread until `stop_requested` is set (the interrupt
// hook does so) or the lock cannot be had; returns the process's exit code.
#pragma once

#include <atomic>

#include "bridge/site_config.h"
#include "common/home_paths.h"

namespace kiv::bridge {

int run_bridge(const Home& home, const SiteConfig& config, const std::atomic<bool>& stop_requested);

}  // namespace kiv::bridge

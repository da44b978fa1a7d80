// Where a listener's delivery limits come from: the command line's
// --flood-limit and --loop-limit, else the environment (KIV_FLOOD_LIMIT,
// KIV_LOOP_LIMIT, which the plug-in's settings can set for a session's
// listener), else the defaults. Read once, at the entry point.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "dorv/delivery_gate.h"

namespace kiv::dorv {

// ErrorKind::invalid_argument naming the variable when one is set to
// anything but a count of messages. Counts above a billion are taken as one.
[[nodiscard]] Result<GateLimits> limit_settings(std::optional<uint64_t> flood_flag,
                                                std::optional<uint64_t> loop_flag);

}  // namespace kiv::dorv

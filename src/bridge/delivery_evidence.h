// What an agent's own files say about messages the bridge may have handed
// over before it ended unexpectedly: the spool keeps every message that was
// spooled (taken or not), the delivery history every message the listener
// wrote to the agent. Read-only; never creates either file.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "common/home_paths.h"

namespace kiv::bridge {

// At least how many distinct messages from `from` with exactly `body` reached
// `agent` (spooled, or written to it) at or after `since`. A message spooled
// and then delivered is in both files; one taken by `dorv inbox --take` only
// in the spool; one delivered live only in the history. So the count is the
// larger of the spool's rows and the history's rows with the spool's rows not
// yet delivered.
[[nodiscard]] Result<int64_t> delivered_alike(const Home& home, std::string_view agent,
                                              std::string_view from, std::string_view body,
                                              int64_t since);

}  // namespace kiv::bridge

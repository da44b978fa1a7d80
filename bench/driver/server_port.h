// The port of a peer server the bench starts itself (nats-server,
// redis-server): one free now, and the wait until the server accepts on it.
#pragma once

#include <string>

#include "base/error.h"

namespace kiv::bench {

// A loopback port nobody listens on now, as text.
[[nodiscard]] Result<std::string> free_port();
// Waits up to 10 s until 127.0.0.1:`port` accepts a connection; `server`
// names it in the error.
[[nodiscard]] Result<> wait_accepting(const std::string& port, const std::string& server);

}  // namespace kiv::bench

// Writing to the agent: EVENT blocks and protocol lines on standard output.
//
// Each call writes its line and line feed as one piece; a failed write stops
// with "Failed to write to standard output". Thread-safe.
#pragma once

#include <string_view>

#include "common/message.h"

namespace kiv::dorv {

// Writes render_event(own_agent_id, message) (event_text.h).
void print_event(std::string_view own_agent_id, const Message& message);
// Writes a line and a line feed to standard output as one piece.
void print_stdout_line(std::string_view line);

}  // namespace kiv::dorv

// Writing to the agent: EVENT blocks and protocol lines on standard output.
//
// Each call writes its line and line feed as one piece. print_event and
// print_stdout_line stop with "Failed to write to standard output" when the
// write fails; write_event returns the failure instead and never waits long
// for a reader that takes nothing. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "common/message.h"

namespace kiv::dorv {

// How often a write that the agent's reader does not take asks whether to
// give up.
inline constexpr std::chrono::milliseconds kWriteSlice{100};

// Writes render_event(own_agent_id, message) (event_text.h).
void print_event(std::string_view own_agent_id, const Message& message);
// The same, bounded: while standard output takes nothing, `give_up` is asked
// every kWriteSlice, and when it says so the write ends with an error of kind
// timed_out. An error of another kind when standard output is closed or
// fails. On an error the block may have gone out in part, never whole.
[[nodiscard]] Result<> write_event(std::string_view own_agent_id, const Message& message,
                                   const std::function<bool()>& give_up);
// Writes a line and a line feed to standard output as one piece.
void print_stdout_line(std::string_view line);

}  // namespace kiv::dorv

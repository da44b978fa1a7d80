// Writing EVENT blocks and protocol lines to standard output.
#include "dorv/event_print.h"

#include "dorv/event_text.h"
#include "platform/console.h"

namespace kiv::dorv {

namespace {

// One write per piece keeps lines of several threads whole.
void write_stdout_or_stop(std::string_view piece) {
  if (auto written = platform::write_stdout(piece); !written)
    stop("Failed to write to standard output", written.error().message);
}

}  // namespace

void print_event(std::string_view own_agent_id, const Message& message) {
  write_stdout_or_stop(render_event(own_agent_id, message));
}

Result<> write_event(std::string_view own_agent_id, const Message& message,
                     const std::function<bool()>& give_up) {
  return platform::write_stdout_bounded(render_event(own_agent_id, message), kWriteSlice, give_up);
}

void print_stdout_line(std::string_view line) {
  std::string piece(line);
  piece += '\n';
  write_stdout_or_stop(piece);
}

}  // namespace kiv::dorv

/*
 * Reads one message by alternating between asking the frame parser how many bytes are missing and
 * blocking until those have arrived.
 */
#include "frame_reader.h"

#include <span>
#include <string>

#include "common/protocol.h"

namespace kiv {

Result<Message> read_message(const platform::Socket& stream, std::chrono::milliseconds stall,
                             platform::MonoInstant deadline) {
  std::string received;
  for (;;) {
    FrameStatus status = frame_status(received);
    if (status.outcome) return std::move(*status.outcome);
    const std::size_t start = received.size();
    // Grown before the span is taken, since growing may move the buffer.
    received.resize(start + status.missing);
    auto part = std::as_writable_bytes(std::span(received).subspan(start));
    KIV_TRY(platform::read_exact(stream, part, stall, deadline));
  }
}

}  // namespace kiv

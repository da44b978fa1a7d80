// A blocking reader of one frame from a connected stream, for tests and the
// benchmark's floor program: it drives the listener's frame parser
// (frame_status) with exactly the bytes each step asks for, so it never reads
// past the frame. The listener itself reads its connections as their bytes
// arrive (common/listener.h) and does not use this.
#pragma once

#include <chrono>

#include "base/error.h"
#include "common/message.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace kiv {

// The message of one frame, or the error frame_status gives for it; an I/O
// error when the stream ends or fails first. Each read may stall at most
// `stall` and the whole frame must arrive before `deadline`.
[[nodiscard]] Result<Message> read_message(const platform::Socket& stream,
                                           std::chrono::milliseconds stall,
                                           platform::MonoInstant deadline);

}  // namespace kiv

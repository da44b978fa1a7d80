// Standard output and standard error of the process, unbuffered.
//
// Each call writes its text as one piece (one system write where the system
// allows it, retried until everything is written), so lines of several threads
// do not interleave within a call. Writes to standard error are made under one
// process-wide lock. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace kiv::platform {

// Writes all of `text` to standard output. An error value when the stream is
// closed or the write fails.
[[nodiscard]] Result<> write_stdout(std::string_view text);

// Writes all of `text` to standard output as write_stdout does, but a reader
// that stops taking bytes cannot hold the caller: while the stream takes
// nothing, `give_up` is asked every `slice`, and once it says so the write
// ends with an error of kind timed_out (a part of `text` may have gone out).
// POSIX: a readiness poll with the slice as its timeout before each write of
// at most PIPE_BUF bytes, which a pipe that polled writable takes at once.
// Windows: a pipe write cannot be left once begun and no room can be seen
// beforehand, so the write is not bounded and `give_up` is never asked.
[[nodiscard]] Result<> write_stdout_bounded(std::string_view text, std::chrono::milliseconds slice,
                                            const std::function<bool()>& give_up);

// Writes all of `text` to standard error under the process's standard-error lock.
[[nodiscard]] Result<> write_stderr(std::string_view text);

}  // namespace kiv::platform

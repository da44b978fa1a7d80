// Standard output and standard error of the process, unbuffered.
//
// Each call writes its text as one piece (one system write where the system
// allows it, retried until everything is written), so lines of several threads
// do not interleave within a call. Writes to standard error are made under one
// process-wide lock. Thread-safe.
#pragma once

#include <string_view>

#include "common/error.h"

namespace kiv::platform {

// Writes all of `text` to standard output. An error value when the stream is
// closed or the write fails.
Result<> write_stdout(std::string_view text);

// Writes all of `text` to standard error under the process's standard-error lock.
Result<> write_stderr(std::string_view text);

}  // namespace kiv::platform

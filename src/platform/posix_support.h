// Small helpers shared by the POSIX files of the platform layer: the owned
// descriptor, the system's error text and the UTF-8 check of raw bytes.
// Included only by *_posix.cpp files. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/owned_handle.h"

namespace kiv::platform::posix {

// What OwnedHandle needs of a file descriptor.
struct FdTraits {
  using Value = int;
  static constexpr int none = -1;
  static bool valid(int fd) { return fd >= 0; }
  // The descriptor is gone even when close reports EINTR.
  static void close(int fd);
};

// An owned file descriptor, closed on destruction.
using UniqueFd = OwnedHandle<FdTraits>;

// The system's description of `err` (strerror).
std::string errno_text(int err);

// An ErrorKind::io value "<what>: <description of err>".
Error errno_error(std::string_view what, int err);

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A pipe whose both ends are close-on-exec.
[[nodiscard]] Result<std::pair<UniqueFd, UniqueFd>> make_pipe();

}  // namespace kiv::platform::posix

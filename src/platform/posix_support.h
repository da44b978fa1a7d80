// Small helpers shared by the POSIX files of the platform layer: the owned
// descriptor, the system's error text and the UTF-8 check of raw bytes.
// Included only by *_posix.cpp files. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kiv::platform::posix {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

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

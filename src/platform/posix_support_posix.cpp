#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_support.h"

#include "common/utf8.h"

namespace kiv::platform::posix {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // the descriptor is gone even when close reports EINTR
  fd_ = fd;
}

std::string errno_text(int err) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static text instead of filling the buffer.
  return ::strerror_r(err, buffer, sizeof buffer);
}

Error errno_error(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += errno_text(err);
  return Error::io(std::move(text));
}

namespace {

// Length of the well-formed sequence at the start of `rest`, 0 when it is not.
size_t sequence_length(std::string_view rest) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(rest[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (rest.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t length = sequence_length(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

// One U+FFFD per maximal ill-formed subpart, the same repair as the rest of
// the system's texts.
std::string utf8_lossy(std::string_view bytes) { return kiv::utf8_lossy(bytes); }

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error("pipe failed", errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace kiv::platform::posix

#include "platform/posix_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace kiv::platform::posix {

void FdTraits::close(int fd) { ::close(fd); }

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

// The one UTF-8 validator of the system, so that every layer agrees on what
// counts as text.
bool is_utf8(std::string_view bytes) { return kiv::is_valid_utf8(bytes); }

// One U+FFFD per maximal ill-formed subpart, the same repair as the rest of
// the system's texts.
std::string utf8_lossy(std::string_view bytes) { return kiv::utf8_lossy(bytes); }

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error("pipe failed", errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace kiv::platform::posix

// Standard output and error through WriteFile on the standard handles, so
// nothing is buffered by the C runtime. The bytes go out as they are (UTF-8).
#include "platform/console.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/system_error_win32.h"

namespace kiv::platform {

namespace {

std::mutex& stdout_lock() {
  static std::mutex lock;
  return lock;
}

std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

[[nodiscard]] Result<> write_all_to(DWORD which, std::string_view text) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
    return fail(Error::io("the standard stream is closed"));
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr))
      return fail(Error::io(last_error_text()));
    if (written == 0) return fail(Error::io("the standard stream took no bytes"));
    text.remove_prefix(written);
  }
  return {};
}

}  // namespace

Result<> write_stdout(std::string_view text) {
  // The lock keeps a text that needs several writes in one piece.
  std::lock_guard guard(stdout_lock());
  return write_all_to(STD_OUTPUT_HANDLE, text);
}

// A write to a pipe on Windows is synchronous and cannot be left once begun,
// and nothing tells beforehand whether the reader has room for it. So the
// write is not bounded here: `give_up` is never asked, as a POSIX write that
// finds room never asks it either. Asking it before every write would give up
// blocks that the reader would have taken, whenever a stop was requested.
Result<> write_stdout_bounded(std::string_view text, std::chrono::milliseconds,
                              const std::function<bool()>&) {
  return write_stdout(text);
}

Result<> write_stderr(std::string_view text) {
  std::lock_guard guard(stderr_lock());
  return write_all_to(STD_ERROR_HANDLE, text);
}

}  // namespace kiv::platform

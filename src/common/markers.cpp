#include "common/markers.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "common/file_util.h"
#include "platform/path_text.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdleReady = ".idle-ready";
constexpr std::string_view kHasMessages = ".has-messages";
constexpr std::string_view kStop = ".stop";

// A file that another process holds open cannot be removed on Windows, and
// while its removal is pending it cannot be opened again: a hook clearing
// .idle-ready at the moment the listener writes it would otherwise leave the
// agent marked idle (or, the other way round, busy) in silence. Such a
// clash lasts as long as one open and close, so each marker write and
// removal is tried again for a short while before it is given up.
constexpr int kMarkerTries = 50;
constexpr std::chrono::milliseconds kMarkerRetryWait{2};

// Runs `attempt` (true once done) until it succeeds or the tries run out.
template <typename Attempt>
void retry_briefly(Attempt attempt) {
  for (int tried = 1; !attempt() && tried < kMarkerTries; ++tried)
    std::this_thread::sleep_for(kMarkerRetryWait);
}

// Creates an empty file or cuts an existing one to zero length. The parent is
// not created: a marker for a perch that does not exist is dropped.
void touch(const fs::path& path) {
  retry_briefly([&] {
    if (write_whole_file(path, "")) return true;
    std::error_code ec;
    if (!fs::is_directory(path.parent_path(), ec)) return true;  // no perch: dropped
    return fs::is_directory(path, ec);                           // never a marker
  });
}

// Removes a file (or a link); a directory of that name stays, as std::remove
// would otherwise take an empty one along.
void remove_file(const fs::path& path) {
  retry_briefly([&] {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status)) return true;
    fs::remove(path, ec);
    return !ec;
  });
}

}  // namespace

void set_idle_ready(const fs::path& perch) { touch(perch / kIdleReady); }

bool is_idle_ready(const fs::path& perch) { return entry_exists(perch / kIdleReady); }

void clear_idle_ready(const fs::path& perch) { remove_file(perch / kIdleReady); }

void set_has_messages(const fs::path& perch) { touch(perch / kHasMessages); }

bool stop_requested(const fs::path& perch) { return entry_exists(perch / kStop); }

void clear_stop(const fs::path& perch) { remove_file(perch / kStop); }

Result<> request_stop(const fs::path& perch) { return write_whole_file(perch / kStop, ""); }

void purge_inbox(const fs::path& perch) {
  std::error_code ec;
  fs::directory_iterator entries(perch / "inbox", ec);
  if (ec) return;
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) return;
    const fs::path& path = entries->path();
    if (has_msg_extension(platform::path_to_utf8_lossy(path.filename()))) remove_file(path);
  }
}

void reset_perch(const fs::path& perch) {
  for (const std::string_view marker : {"ready", "poison", ".idle-ready", ".has-messages"})
    remove_file(perch / marker);
  purge_inbox(perch);
}

bool has_msg_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "msg";
}

}  // namespace kiv

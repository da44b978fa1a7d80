#include "common/markers.h"

#include <system_error>

#include "common/file_util.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdleReady = ".idle-ready";
constexpr std::string_view kHasMessages = ".has-messages";
constexpr std::string_view kStop = ".stop";

// Creates an empty file or cuts an existing one to zero length. The parent is
// not created: a marker for a perch that does not exist is dropped. A hook
// clearing .idle-ready while the listener writes it must not be refused
// (Windows refuses to remove a file held open), or a busy agent would stay
// marked idle: the platform's write and removal see to that.
void touch(const fs::path& path) { (void)platform::write_empty_file(path); }

// Removes a file (or a link); a directory of that name stays, as std::remove
// would otherwise take an empty one along.
void remove_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || fs::is_directory(status)) return;
  (void)platform::remove_file(path);
}

}  // namespace

PerchMarkers::PerchMarkers(const fs::path& perch)
    : idle_ready(perch / kIdleReady), stop(perch / kStop) {}

void set_idle_ready(const PerchMarkers& markers) { touch(markers.idle_ready); }

bool is_idle_ready(const PerchMarkers& markers) { return entry_exists(markers.idle_ready); }

void clear_idle_ready(const PerchMarkers& markers) { remove_file(markers.idle_ready); }

bool stop_requested(const PerchMarkers& markers) { return entry_exists(markers.stop); }

void clear_stop(const PerchMarkers& markers) { remove_file(markers.stop); }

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
  // An entry that cannot be handled is skipped: one whose kind cannot be
  // read, or that cannot be removed, stays, and the next is looked at. A
  // listing that fails part-way gives no entry behind the failure: the
  // iterator that reports an error becomes the end iterator.
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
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

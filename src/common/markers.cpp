#include "common/markers.h"

#include <system_error>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "platform/path_text.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdleReady = ".idle-ready";
constexpr std::string_view kHasMessages = ".has-messages";
constexpr std::string_view kStop = ".stop";

// Creates an empty file or cuts an existing one to zero length. The parent is
// not created: a marker for a perch that does not exist is dropped.
void touch(const fs::path& path) { (void)write_whole_file(path, ""); }

bool present(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// Removes a file (or a link); a directory of that name stays, as std::remove
// would otherwise take an empty one along.
void remove_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || fs::is_directory(status)) return;
  fs::remove(path, ec);
}

fs::path stop_path(std::string_view agent_id, const fs::path& dorvery) {
  return dorvery / platform::path_from_utf8(agent_id) / kStop;
}

}  // namespace

void set_idle_ready(std::string_view agent_id) { touch(perch_dir(agent_id) / kIdleReady); }

bool is_idle_ready(std::string_view agent_id) { return present(perch_dir(agent_id) / kIdleReady); }

void clear_idle_ready(std::string_view agent_id) { remove_file(perch_dir(agent_id) / kIdleReady); }

void set_has_messages(std::string_view agent_id) { touch(perch_dir(agent_id) / kHasMessages); }

bool stop_requested(std::string_view agent_id, const fs::path& dorvery) {
  return present(stop_path(agent_id, dorvery));
}

void clear_stop(std::string_view agent_id, const fs::path& dorvery) {
  remove_file(stop_path(agent_id, dorvery));
}

Result<> request_stop(std::string_view agent_id, const fs::path& dorvery) {
  return write_whole_file(stop_path(agent_id, dorvery), "");
}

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

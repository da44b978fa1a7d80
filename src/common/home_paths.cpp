/*
 * Builds paths by joining fixed names onto a home or a perch, without looking at the disk. Agent
 * ids and pulse file names pass through the UTF-8 conversions of path_text.h, and both side files
 * of a pulse file share one helper, so they land in the same folder.
 */
#include "common/home_paths.h"

#include <optional>
#include <string>

#include "platform/path_text.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The side file `suffix` beside a pulse file.
fs::path beside_pulse_file(const fs::path& pulse_file, std::string_view suffix) {
  fs::path dir = pulse_file.has_parent_path() ? pulse_file.parent_path() : fs::path(".");
  std::optional<std::string> name;
  if (pulse_file.has_filename()) name = platform::path_to_utf8(pulse_file.filename());
  std::string base = name ? *name : std::string("new_alarm.json");
  // The suffix is added to the whole name and replaces no extension: "ava.json" with ".tmp" gives
  // "ava.json.tmp".
  return dir / platform::path_from_utf8(base + std::string(suffix));
}

}  // namespace

fs::path dorvery_dir(const Home& home) { return home.dir / "dorvery"; }

fs::path pulse_dir(const Home& home) { return home.dir / "pulses"; }

fs::path perch_dir(const Home& home, std::string_view agent_id) {
  return dorvery_dir(home) / platform::path_from_utf8(agent_id);
}

// Two steps up: home/dorvery/ava gives home/dorvery, then home. The perch must come without a
// trailing separator, which would use up the first step.
Home home_of_perch(const fs::path& perch) { return Home{perch.parent_path().parent_path()}; }

fs::path registry_path(const Home& home) { return dorvery_dir(home) / ".registry"; }

fs::path ready_path(const fs::path& perch) { return perch / "ready"; }

fs::path info_path(const fs::path& perch) { return perch / "info.json"; }

fs::path status_path(const fs::path& perch) { return perch / "status"; }

fs::path inbox_dir(const fs::path& perch) { return perch / "inbox"; }

fs::path spool_path(const fs::path& perch) { return perch / "spool.db"; }

fs::path perch_lock_path(const fs::path& perch) { return perch / "listener.lock"; }

fs::path pulse_file_path(const Home& home, std::string_view agent_id) {
  return pulse_dir(home) / platform::path_from_utf8(std::string(agent_id) + ".json");
}

fs::path pulse_temp_path(const fs::path& pulse_file) {
  return beside_pulse_file(pulse_file, ".tmp");
}

fs::path pulse_lock_path(const fs::path& pulse_file) {
  return beside_pulse_file(pulse_file, ".lock");
}

}  // namespace kiv

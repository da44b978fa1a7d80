// The marker files of a perch: ready, .idle-ready, .has-messages, .stop,
// poison and the inbox's "msg" files.
//
// A marker means something by its presence only. Every operation takes the
// perch's path (home_paths.h builds it) and touches nothing else: no home is
// resolved and no folder is created here. Every operation is silent: failures
// to write or remove are ignored (a marker for a perch that does not exist is
// dropped) and a test that cannot examine the path answers false.
// Thread-safe; no state.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace kiv {

void set_idle_ready(const std::filesystem::path& perch);
bool is_idle_ready(const std::filesystem::path& perch);
void clear_idle_ready(const std::filesystem::path& perch);
void set_has_messages(const std::filesystem::path& perch);
bool stop_requested(const std::filesystem::path& perch);
void clear_stop(const std::filesystem::path& perch);
// Writes the stop marker. The one marker operation that reports: an error
// when the marker could not be written.
[[nodiscard]] Result<> request_stop(const std::filesystem::path& perch);
// The paths of the markers a listener looks at in every turn, built once for
// its perch; the operations below on them are those above on the perch.
struct PerchMarkers {
  PerchMarkers() = default;
  explicit PerchMarkers(const std::filesystem::path& perch);
  std::filesystem::path idle_ready;
  std::filesystem::path stop;
};
void set_idle_ready(const PerchMarkers& markers);
bool is_idle_ready(const PerchMarkers& markers);
void clear_idle_ready(const PerchMarkers& markers);
bool stop_requested(const PerchMarkers& markers);
void clear_stop(const PerchMarkers& markers);

// Removes every file of perch/inbox whose extension is exactly "msg".
void purge_inbox(const std::filesystem::path& perch);
// Removes ready, poison, .idle-ready and .has-messages, then purges the inbox.
void reset_perch(const std::filesystem::path& perch);

// Whether `name` has the extension "msg" (the text after the last dot,
// compared exactly; a name whose only dot is its first character has none).
bool has_msg_extension(std::string_view name);

}  // namespace kiv

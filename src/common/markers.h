// The marker files of a perch: ready, .idle-ready, .has-messages, .stop,
// poison and the inbox's "msg" files.
//
// A marker means something by its presence only. Every operation is silent:
// failures to write or remove are ignored and a test that cannot examine the
// path answers false. The operations that take an agent id resolve the perch
// through perch_dir (which may stop with "Failed to create dorvery
// directory"). Thread-safe; no state.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace kiv {

void set_idle_ready(std::string_view agent_id);
bool is_idle_ready(std::string_view agent_id);
void clear_idle_ready(std::string_view agent_id);
void set_has_messages(std::string_view agent_id);
bool stop_requested(std::string_view agent_id, const std::filesystem::path& dorvery);
void clear_stop(std::string_view agent_id, const std::filesystem::path& dorvery);
// Writes the stop marker. The one marker operation that reports: an error
// when the marker could not be written.
Result<> request_stop(std::string_view agent_id, const std::filesystem::path& dorvery);
// Removes every file of perch/inbox whose extension is exactly "msg".
void purge_inbox(const std::filesystem::path& perch);
// Removes ready, poison, .idle-ready and .has-messages, then purges the inbox.
void reset_perch(const std::filesystem::path& perch);

// Whether `name` has the extension "msg" (the text after the last dot,
// compared exactly; a name whose only dot is its first character has none).
bool has_msg_extension(std::string_view name);

}  // namespace kiv

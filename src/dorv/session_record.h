// Which agent a Claude Code session is: one small record per session below
// the home, home/sessions/<session id>.<claude pid>.json, holding the agent
// id decided when the session started. The SessionStart hook writes it, the
// monitor's listener, `dorv whoami` and the other hooks read it, so the id
// the model is told is the id its listener serves, for the session's life.
//
// A session is known by its id and by the pid of its Claude Code process
// (CLAUDE_PID; 0 when unknown): `/clear` gives the same process a new session
// id and keeps its agent, and a second live process on one session id
// (`--resume` in another terminal) is another session. Records are written
// whole through a rename; decisions that must not race (two sessions started
// at once) are made under home/sessions/.lock. Thread-safe; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/home_paths.h"
#include "platform/files.h"

namespace kiv::dorv {

struct SessionKey {
  std::string session_id;   // Claude Code's session id
  uint32_t claude_pid = 0;  // its process; 0 when not known
};

struct SessionRecord {
  SessionKey key;
  std::string agent_id;
};

// home/sessions
std::filesystem::path sessions_dir(const Home& home);

// Whether `session_id` can name a record file: 1 to 128 ASCII letters,
// digits, "-" and "_" (Claude Code's ids are UUIDs). Others get no record.
bool usable_session_id(std::string_view session_id);

// Every readable record below `home`, in no particular order; none when the
// folder is missing. Files that do not hold a record are skipped.
std::vector<SessionRecord> read_session_records(const Home& home);

// Writes (or replaces) the record of `record.key`, making the folder.
[[nodiscard]] Result<> write_session_record(const Home& home, const SessionRecord& record);

// Removes the record of `key`; silent when there is none.
void remove_session_record(const Home& home, const SessionKey& key);

// Holds home/sessions/.lock (made when missing) for at most a few seconds'
// wait; nullopt when it cannot be had, and the caller goes on without it.
std::optional<platform::FileLock> lock_sessions(const Home& home);

}  // namespace kiv::dorv

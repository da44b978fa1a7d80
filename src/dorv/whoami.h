// Who this Claude Code session is: the agent id that the kiv plug-in uses for
// it without the user typing one, and the listener the plug-in runs under it.
//
// The id is KIV_AGENT when set. Otherwise it is decided once per session, when
// the session starts (claim_session_agent, from the SessionStart hook or the
// listener, whichever comes first), and kept in the session's record
// (session_record.h): the project's name (the origin's repository name, else
// the repository folder's or the current folder's name) made into an id,
// with "-2", "-3", ... added while another live session holds the name (its
// record, or a listener of another session serving it). Later look-ups
// return the recorded id, or the id a listener of this session serves, before
// any free one. Looking up creates nothing (no home, no perch). Called by the
// dorv command line and the plug-in hooks; run_whoami sets an environment
// variable, so it runs while no other thread does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/home_paths.h"
#include "dorv/session_record.h"

namespace kiv::dorv {

// The dorvery directory of `home` when it exists; nullopt when it does not or
// no home was found (find_home). Never creates anything.
std::optional<std::filesystem::path> existing_dorvery(const std::optional<Home>& home);

// This process's session: CLAUDE_CODE_SESSION_ID (nullopt when unset or
// empty) with CLAUDE_PID (0 when unset or not a number).
std::optional<SessionKey> current_session();

// Whether a listener serves the perch: its lock is held, or, where the lock
// cannot be examined, info.json names a running process.
bool perch_served(const std::filesystem::path& perch);

// The id of the session `session` (none outside a session) in `home` (none
// when there is none yet), without writing anything. An error only when
// KIV_AGENT is set and invalid.
[[nodiscard]] Result<std::string> session_agent_id(const std::optional<SessionKey>& session,
                                                   const std::optional<Home>& home);

struct ClaimedAgent {
  std::string agent_id;
  // Whether this Claude Code process had a session record before (a SessionStart
  // after /clear, /compact or /resume inside a running process).
  bool process_known = false;
};

// Decides the id of `session` once and records it: the recorded id when there
// is one (a /clear inherits its process's id, a later --resume its session's
// when nobody else took it), else as above. Two sessions that claim at the
// same instant get distinct ids. An error only when KIV_AGENT is invalid; a
// record that cannot be written still gives the id.
[[nodiscard]] Result<ClaimedAgent> claim_session_agent(const SessionKey& session, const Home& home);

// The agents that listeners serve for `session`: its recorded agent, every
// perch whose listener runs under this Claude Code process, and every perch
// whose info.json records the session id and that no other live session
// holds. In directory order.
std::vector<std::string> agents_of_session(const Home& home, const SessionKey& session);

// `dorv whoami`: prints the id; with `listen`, claims it and runs the
// listener for it in the state live under CLAUDE_CODE_SESSION_ID (also
// passed on to hand-off children as DORV_SESSION_ID). Returns the exit code.
int run_whoami(bool listen);

}  // namespace kiv::dorv

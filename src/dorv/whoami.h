// Who this Claude Code session is: the agent id that the kiv plug-in uses for
// it without the user typing one, and the listener the plug-in runs under it.
//
// The id is KIV_AGENT when set; otherwise the project's name (the origin's
// repository name, else the repository folder's or the current folder's
// name) made into a valid agent id, with "-2", "-3", ... added while another
// session's live listener holds the name. A name held by this session's own
// listener is this session's. Deriving the id creates nothing (no home, no
// perch). Called by the dorv command line and the plug-in hooks; run_whoami
// sets an environment variable, so it runs while no other thread does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/home_paths.h"

namespace kiv::dorv {

// The dorvery directory of `home` when it exists; nullopt when it does not or
// no home was found (find_home). Never creates anything.
std::optional<std::filesystem::path> existing_dorvery(const std::optional<Home>& home);

// A valid agent id made from `name`: every character the id check refuses
// (separators, ":", control characters) and white space becomes "-"; an
// empty result, "." or ".." becomes "agent".
std::string agent_id_from_name(std::string_view name);

// The perches whose info.json records `session_id` and names a running
// listener, by agent id in directory order.
std::vector<std::string> live_agents_of_session(const std::filesystem::path& dorvery,
                                                std::string_view session_id);

// The id of this session (see above). `session_id` is the Claude Code
// session's id when known; `dorvery` is the existing dorvery folder, whose
// perches tell which names other sessions hold (none when there is none). An
// error only when KIV_AGENT is set and invalid.
Result<std::string> session_agent_id(const std::optional<std::string>& session_id,
                                     const std::optional<std::filesystem::path>& dorvery);

// `dorv whoami`: prints the id; with `listen`, runs the listener for it in
// the state live under CLAUDE_CODE_SESSION_ID (also passed on to hand-off
// children as DORV_SESSION_ID). Returns the exit code.
int run_whoami(bool listen);

}  // namespace kiv::dorv

// The drop files that Claude Code writes for an agent into the .claude folder
// of the listener's working directory: <agent>-commune.md and
// <agent>-signoff.md.
//
// The sign-off step (signoff_step) forwards each new drop to the agent's
// psyche companion and ends the listener on a signoff drop. These two
// functions are its look-up and its memory. Thread-safe; they keep nothing.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/listener_end.h"
#include "dorv/listener_state.h"

namespace kiv::dorv {

struct FileDrop {
  std::string kind;  // "commune" or "signoff"
  std::string path;  // final path in normalize_path form; the joined path when unresolvable
  bool operator==(const FileDrop&) const = default;
};

// The drops that exist now, "commune" before "signoff". A file whose metadata
// cannot be read counts as absent.
std::vector<FileDrop> scan_signoff_files(const std::filesystem::path& working_dir,
                                         std::string_view agent_id);

// The drops whose path is not yet in `seen`, in order; every path is added to
// `seen`, so each is returned once for the life of the set.
std::vector<FileDrop> filter_new_drops(std::set<std::string>& seen,
                                       const std::vector<FileDrop>& drops);

// The agent's psyche companion, which the drops are forwarded to: the id
// and "-psyche". An id too long for that to be an id (over kMaxAgentIdBytes)
// is first cut on a character boundary, as every derived name is kept within
// the limit, so that the companion's perch can be made.
std::string psyche_companion_id(std::string_view agent_id);

// The turn step, on the loop's thread: forwards new commune and signoff
// drops and ends the listener on a signoff. A block that is neither
// delivered nor spooled is neither lost nor taken as done: a warning
// ("DROP_UNSENT:"), and the drop and those after it are forwarded again at a
// later look; the listener meanwhile goes on serving.
StepResult signoff_step(ListenerState& state, platform::MonoInstant now);

}  // namespace kiv::dorv

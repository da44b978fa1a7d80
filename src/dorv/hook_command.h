// `dorv hook busy|idle|end|start|tool`: the one entry of the kiv plug-in's Claude
// Code hooks.
//
// Each reads the hook's JSON object from standard input (hook_input.h) and
// finds the agents of the session (agents_of_session: its record, the
// listeners of its Claude Code process, the listeners recorded with its
// session id). busy (UserPromptSubmit) removes their .idle-ready marker and
// notes where the turn begins (turn_watch.h), idle (Stop) writes the marker,
// end (SessionEnd) asks all their listeners to stop at once and waits for
// them within a bound the host allows, withdraws the registry row and ready
// file of each one that died without its own end (on Windows Claude Code
// ends the monitor's process tree), then forgets the session; after
// /clear (reason "clear") the process keeps its agent and listener. start
// (SessionStart) decides the session's agent id and prints the context that
// tells the model its id and how to use kiv. tool (PostToolUse) hands the
// model the nudge of tool_nudge.h when messages wait that the agent was not
// told of (unless KIV_NUDGE turns it off). A hook that cannot read its
// input or finds no agent does nothing; only start creates the home (for a
// session's record); no hook prints anything but start's context and tool's nudge, or fails:
// the exit code is always 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/home_paths.h"

namespace kiv::dorv {

// How the session's agent is served, for the start context.
enum class Delivery {
  monitor,      // the plug-in's monitor runs (or is about to run) its listener
  arm_monitor,  // none runs: the model arms the Monitor tool (print mode, a lost listener)
};

// The SessionStart context for agent `id`.
std::string session_context(std::string_view id, Delivery delivery);

// `text` as one word for a POSIX shell (and Git Bash): in single quotes.
std::string shell_quoted(std::string_view text);

// Runs hook `event` on the JSON text `input` in `home` (none when no home was
// found) for the Claude Code process `claude_pid` (0 when unknown). Returns
// the exit code, 0.
int run_hook(std::string_view event, std::string_view input, const std::optional<Home>& home,
             uint32_t claude_pid);

// Reads standard input (at most a hook's input size), then run_hook in the
// home the environment names for CLAUDE_PID.
int run_hook_from_stdin(std::string_view event);

}  // namespace kiv::dorv

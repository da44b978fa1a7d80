// `dorv hook busy|idle|end|start`: the one entry of the kiv plug-in's Claude
// Code hooks.
//
// Each reads the hook's JSON object from standard input and finds the agents
// of the session by the session id that their perch's info.json records
// (never by guessing): busy (UserPromptSubmit) removes their .idle-ready
// marker, idle (Stop) writes it, end (SessionEnd) asks their listeners to
// stop and waits a moment for them; start (SessionStart) prints the context
// that tells the model its agent id and how to use kiv. A hook that cannot
// read its input or finds no agent does nothing; no hook creates the home,
// prints anything but start's context, or fails: the exit code is always 0.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::dorv {

// The hook input's "session_id": nullopt unless `input` is a JSON object whose
// "session_id" is a non-empty string.
std::optional<std::string> hook_session_id(std::string_view input);

// The SessionStart context for agent `id`; `print_mode` when no plug-in
// monitor listens for the session (claude -p).
std::string session_context(std::string_view id, bool print_mode);

// Runs hook `event` on the JSON text `input` for the agents whose perches
// below `dorvery` (the existing dorvery folder, none when there is none)
// record the session. Returns the exit code, 0.
int run_hook(std::string_view event, std::string_view input,
             const std::optional<std::filesystem::path>& dorvery);

// Reads standard input whole, then run_hook in the home the environment
// names.
int run_hook_from_stdin(std::string_view event);

}  // namespace kiv::dorv

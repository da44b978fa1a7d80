// Resolving the home: turning the environment into a Home value and creating
// the home, the dorvery folder and the pulse folder; the text form of paths
// and session ids.
//
// Only entry points call the resolving functions (the dorv commands, the
// listener's start, the hooks, whoami, the scenarios); everything below them
// takes the Home value or paths built from it by home_paths.h. The resolving
// functions read the environment on every call and stop with their fixed
// message when a folder cannot be created. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/home_paths.h"

namespace kiv {

// KIV_HOME when set, valid and non-empty (taken as it stands, created with its
// parents: "Failed to create KIV_HOME directory"); otherwise default_home_dir,
// created ("Failed to create kiv home directory").
Home resolve_home();

// The home the environment names, created or not: KIV_HOME when set and
// non-empty, otherwise default_home_dir; nullopt when no variable names one.
// Creates nothing and never stops.
std::optional<Home> find_home();

// LOCALAPPDATA/kiv; else USERPROFILE/AppData/Local/kiv; on POSIX then
// $XDG_DATA_HOME/kiv and $HOME/.local/share/kiv. Stops with
// "LOCALAPPDATA or USERPROFILE must be set on Windows" (naming the variables
// tried on POSIX) when none is set. Not created.
std::filesystem::path default_home_dir();

// home/dorvery, created when missing ("Failed to create dorvery directory").
std::filesystem::path make_dorvery_dir(const Home& home);
// The pulse folder `dir` and its parents, created when missing: the one
// place that makes it, for the entry points below and for every writer of a
// pulse file (a scheduler can run before a listener's start-up made it). An
// error when it cannot be made; nothing for an empty path.
[[nodiscard]] Result<> ensure_pulse_folder(const std::filesystem::path& dir);
// home/pulses, made by ensure_pulse_folder; stops with "Failed to create pulse
// directory" and the cause when it cannot be.
std::filesystem::path make_pulse_dir(const Home& home);
// resolve_home, then make_dorvery_dir: the home for a command that works on
// perches or the registry.
Home resolve_home_and_dorvery();

// Claude Code's plug-in list: $CLAUDE_CONFIG_DIR/plugins/installed_plugins.json
// when CLAUDE_CONFIG_DIR is set, else profile/.claude/plugins/... (profile =
// USERPROFILE when set, else HOME). nullopt when the variable used is not an
// absolute path: the list names the program a listener runs next, so it must
// come from the user's configuration, never from the current directory.
std::optional<std::filesystem::path> claude_plugin_list();

// The path as text with U+FFFD for invalid sequences, backslashes turned into
// "/", and a leading "//?/" dropped.
std::string normalize_path(const std::filesystem::path& path);

// Nanoseconds since 1970 by the system clock, "-", the process id. Stops with
// "System clock before UNIX epoch" when the clock reads earlier.
std::string new_session_id();

}  // namespace kiv

// The home directory and everything below it: the dorvery directory with one
// perch per agent, the pulse directory, and the text form of paths.
//
// Every call reads the environment and the file system anew; the home, the
// dorvery directory and the pulse directory are created when missing (a stop
// with the fixed message when that fails); a perch is never created here.
// Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

// KIV_HOME when set, valid and non-empty (taken as it stands, created with its
// parents: "Failed to create KIV_HOME directory"); otherwise default_home_dir,
// created ("Failed to create kiv home directory").
std::filesystem::path home_dir();

// LOCALAPPDATA/kiv; else USERPROFILE/AppData/Local/kiv; on POSIX then
// $XDG_DATA_HOME/kiv and $HOME/.local/share/kiv. Stops with
// "LOCALAPPDATA or USERPROFILE must be set on Windows" (naming the variables
// tried on POSIX) when none is set. Not created.
std::filesystem::path default_home_dir();

// home/dorvery, created when missing ("Failed to create dorvery directory").
std::filesystem::path dorvery_dir();
// dorvery_dir()/agent_id; never created.
std::filesystem::path perch_dir(std::string_view agent_id);
std::filesystem::path ready_path(std::string_view agent_id);
std::filesystem::path info_path(std::string_view agent_id);
// home/pulses, created when missing ("Failed to create pulse directory").
std::filesystem::path pulse_dir();

// The path as text with U+FFFD for invalid sequences, backslashes turned into
// "/", and a leading "//?/" dropped.
std::string normalize_path(const std::filesystem::path& path);

// Nanoseconds since 1970 by the system clock, "-", the process id. Stops with
// "System clock before UNIX epoch" when the clock reads earlier.
std::string new_session_id();

}  // namespace kiv

// Where Claude Code installed the kiv plug-in's dorv executable, and whether
// that is the executable already running.
//
// Claude Code lists its plug-ins in profile/.claude/plugins/installed_plugins.json
// (profile = USERPROFILE, else HOME). Of that file only "plugins" ->
// "kiv@brovik" -> first installation -> "installPath" is read; the rest
// belongs to Claude Code. Every look-up reads the environment and the file
// anew and answers nullopt on any failure; nothing is cached, because the
// listener asks once per loop turn to notice a newer installation. When there
// is no plug-in list a look-up costs one failed file open. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>

namespace kiv {

// installPath joined with "dorv" + the executable suffix, when the plug-in
// list names it and its metadata can be read; otherwise nullopt.
std::optional<std::filesystem::path> find_installed_dorv();

// The installed dorv when it exists and is not the running executable;
// nullopt also when the running executable's path cannot be determined.
std::optional<std::filesystem::path> find_handoff_target();

// Whether `a` and `b` name one file: equal component by component, or equal
// final paths (links followed, the case stored on disk). A path that cannot be
// resolved counts as a different file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kiv

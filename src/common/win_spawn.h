// Where Claude Code installed the kiv plug-in's dorv executable, and whether
// the listener should hand its agent over to it.
//
// Claude Code lists its plug-ins in installed_plugins.json: below
// $CLAUDE_CONFIG_DIR/plugins when CLAUDE_CONFIG_DIR is set, otherwise below
// profile/.claude/plugins (profile = USERPROFILE, else HOME). Of that file
// only "plugins" -> "kiv@brovik" -> one installation -> "installPath",
// "version", "scope" and "projectPath" are read; the rest belongs to Claude
// Code. The installation used is the one whose projectPath is the current
// directory, else the user-scope one, else the first. Every look-up reads the
// environment and the file anew and answers nullopt on any failure; nothing
// is cached, because the listener asks once per loop turn to notice a newer
// installation. When there is no plug-in list a look-up costs one failed file
// open. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kiv {

struct InstalledDorv {
  std::filesystem::path executable;    // installPath joined with "dorv" + suffix
  std::optional<std::string> version;  // the installation's "version", if a string
};

// Claude Code's plug-in list, installed_plugins.json, in its configuration
// folder; nullopt when the environment names no absolute folder.
std::optional<std::filesystem::path> plugin_list_file();

// The chosen installation's executable when the plug-in list names it and its
// metadata can be read; otherwise nullopt.
std::optional<InstalledDorv> find_installed_plugin();
std::optional<std::filesystem::path> find_installed_dorv();

// The installed dorv when it exists, is not the running executable and is not
// recorded with the running executable's own version (two copies of one
// version are the same program: a local marketplace runs its source folder's
// copy while the list names the cached one). nullopt also when the running
// executable's path cannot be determined.
std::optional<std::filesystem::path> find_handoff_target();

// Whether `a` and `b` name one file: equal component by component, or equal
// final paths (links followed, the case stored on disk). A path that cannot be
// resolved counts as a different file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kiv

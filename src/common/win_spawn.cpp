#include "common/win_spawn.h"

#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/json_limited.h"
#include "platform/env.h"
#include "platform/final_path.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace kiv {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An environment variable holding an absolute path. The plug-in list names
// the program the listener runs next, so it must come from the user's
// configuration and nowhere else: an empty or relative path would be resolved
// against the current directory, which is the project, whose files anybody
// who wrote the project may have chosen.
std::optional<fs::path> absolute_dir_from_env(const char* name) {
  auto value = platform::get_env(name);
  if (!value) return std::nullopt;
  auto dir = platform::path_from_utf8(*value);
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

// Claude Code moves its whole configuration, the plug-in list included, to
// CLAUDE_CONFIG_DIR when that is set (there is no ".claude" part then).
std::optional<fs::path> plugin_list_path() {
  if (platform::get_env("CLAUDE_CONFIG_DIR")) {
    auto config = absolute_dir_from_env("CLAUDE_CONFIG_DIR");
    if (!config) return std::nullopt;
    return *config / "plugins" / "installed_plugins.json";
  }
  auto profile = platform::get_env("USERPROFILE") ? absolute_dir_from_env("USERPROFILE")
                                                  : absolute_dir_from_env("HOME");
  if (!profile) return std::nullopt;
  return *profile / ".claude" / "plugins" / "installed_plugins.json";
}

std::optional<std::string> string_member(const json& object, const char* name) {
  auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

bool is_current_dir(const std::string& project_path, const std::optional<fs::path>& cwd) {
  if (!cwd) return false;
  auto project = platform::path_from_utf8(project_path);
  return normalize_path(project) == normalize_path(*cwd) || same_file(project, *cwd);
}

// Claude Code keeps one installation per scope, in no particular order: the
// project's own one serves a listener working in that project, the user's one
// serves every other, and the first one is the last resort.
const json* chosen_installation(const json& installations) {
  std::error_code ec;
  std::optional<fs::path> cwd = fs::current_path(ec);
  if (ec) cwd.reset();
  const json* user_scope = nullptr;
  for (const auto& entry : installations) {
    if (!entry.is_object()) continue;
    auto project = string_member(entry, "projectPath");
    if (project && is_current_dir(*project, cwd)) return &entry;
    if (!user_scope && string_member(entry, "scope") == "user") user_scope = &entry;
  }
  return user_scope ? user_scope : &installations.front();
}

// "plugins" -> "kiv@brovik" -> the chosen installation, an object; nullopt as
// soon as one step finds nothing or something of another type.
const json* installation_of(const json& list) {
  if (!list.is_object()) return nullptr;
  auto plugins = list.find("plugins");
  if (plugins == list.end() || !plugins->is_object()) return nullptr;
  auto installations = plugins->find("kiv@brovik");
  if (installations == plugins->end() || !installations->is_array() || installations->empty())
    return nullptr;
  const json* chosen = chosen_installation(*installations);
  return chosen->is_object() ? chosen : nullptr;
}

}  // namespace

std::optional<fs::path> plugin_list_file() { return plugin_list_path(); }

std::optional<InstalledDorv> find_installed_plugin() {
  auto list_path = plugin_list_path();
  if (!list_path) return std::nullopt;
  auto text = read_whole_file(*list_path);
  if (!text) return std::nullopt;
  auto list = parse_json_limited<nlohmann::json>(*text);
  if (list.is_discarded()) return std::nullopt;
  const json* installation = installation_of(list);
  if (!installation) return std::nullopt;
  auto install_path = string_member(*installation, "installPath");
  if (!install_path) return std::nullopt;
  // Claude Code records absolute installation folders (on Windows with either
  // separator, which std::filesystem accepts both of there); a relative one
  // would again be resolved against the project.
  auto folder = platform::path_from_utf8(*install_path);
  if (!folder.is_absolute()) return std::nullopt;
  auto candidate = folder / (std::string("dorv") + platform::executable_suffix());
  if (!entry_exists(candidate)) return std::nullopt;
  return InstalledDorv{candidate, string_member(*installation, "version")};
}

std::optional<fs::path> find_installed_dorv() {
  auto installed = find_installed_plugin();
  if (!installed) return std::nullopt;
  return installed->executable;
}

std::optional<fs::path> find_handoff_target() {
  auto installed = find_installed_plugin();
  if (!installed || installed->version == KIV_VERSION) return std::nullopt;
  auto running = platform::executable_path();
  if (!running || same_file(*running, installed->executable)) return std::nullopt;
  return installed->executable;
}

bool same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  auto final_a = platform::final_path(a);
  if (!final_a) return false;
  auto final_b = platform::final_path(b);
  return final_b && *final_a == *final_b;
}

}  // namespace kiv

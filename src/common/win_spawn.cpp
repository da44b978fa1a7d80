#include "common/win_spawn.h"

#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/json_limited.h"
#include "common/version.h"
#include "platform/final_path.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace kiv {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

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

std::optional<InstalledDorv> find_installed_plugin(const std::optional<fs::path>& list_path) {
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

std::optional<fs::path> find_installed_dorv(const std::optional<fs::path>& list_path) {
  auto installed = find_installed_plugin(list_path);
  if (!installed) return std::nullopt;
  return installed->executable;
}

std::optional<fs::path> find_handoff_target(const std::optional<fs::path>& list_path) {
  auto installed = find_installed_plugin(list_path);
  if (!installed || installed->version == version()) return std::nullopt;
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

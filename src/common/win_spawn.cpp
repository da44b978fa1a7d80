#include "common/win_spawn.h"

#include <nlohmann/json.hpp>
#include <string>

#include "common/file_util.h"
#include "common/json_limited.h"
#include "platform/env.h"
#include "platform/final_path.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The plug-in list names the program the listener runs next, so it must come
// from the user's profile and nowhere else: an empty or relative profile would
// be resolved against the current directory, which is the project, whose files
// anybody who wrote the project may have chosen.
std::optional<fs::path> plugin_list_path() {
  auto profile = platform::get_env("USERPROFILE");
  if (!profile) profile = platform::get_env("HOME");
  if (!profile) return std::nullopt;
  auto dir = platform::path_from_utf8(*profile);
  if (!dir.is_absolute()) return std::nullopt;
  return dir / ".claude" / "plugins" / "installed_plugins.json";
}

// "plugins" -> "kiv@brovik" -> [0] -> "installPath", each of its required
// type; nullopt as soon as one step finds nothing or something else.
std::optional<std::string> install_path_of(const nlohmann::json& list) {
  if (!list.is_object()) return std::nullopt;
  auto plugins = list.find("plugins");
  if (plugins == list.end() || !plugins->is_object()) return std::nullopt;
  auto installations = plugins->find("kiv@brovik");
  if (installations == plugins->end() || !installations->is_array() || installations->empty())
    return std::nullopt;
  const auto& first = installations->front();
  if (!first.is_object()) return std::nullopt;
  auto install_path = first.find("installPath");
  if (install_path == first.end() || !install_path->is_string()) return std::nullopt;
  return install_path->get<std::string>();
}

}  // namespace

std::optional<fs::path> find_installed_dorv() {
  auto list_path = plugin_list_path();
  if (!list_path) return std::nullopt;
  auto text = read_whole_file(*list_path);
  if (!text) return std::nullopt;
  auto list = parse_json_limited<nlohmann::json>(*text);
  if (list.is_discarded()) return std::nullopt;
  auto install_path = install_path_of(list);
  if (!install_path) return std::nullopt;
  // Claude Code records absolute installation folders; a relative one would
  // again be resolved against the project.
  auto folder = platform::path_from_utf8(*install_path);
  if (!folder.is_absolute()) return std::nullopt;
  auto candidate = folder / (std::string("dorv") + platform::executable_suffix());
  if (!entry_exists(candidate)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> find_handoff_target() {
  auto candidate = find_installed_dorv();
  if (!candidate) return std::nullopt;
  auto running = platform::executable_path();
  if (!running || same_file(*running, *candidate)) return std::nullopt;
  return candidate;
}

bool same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  auto final_a = platform::final_path(a);
  if (!final_a) return false;
  auto final_b = platform::final_path(b);
  return final_b && *final_a == *final_b;
}

}  // namespace kiv

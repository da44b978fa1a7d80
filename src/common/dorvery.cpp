#include "common/dorvery.h"

#include <optional>
#include <system_error>

#include "base/error.h"
#include "common/file_util.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/system_kind.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Creates `dir` with its parents unless it exists; stops with `message` and
// the system's description when that fails.
void ensure_directory(const fs::path& dir, std::string_view message) {
  if (entry_exists(dir)) return;
  if (auto created = platform::create_private_directories(dir); !created)
    stop(message, created.error().message);
}

// The variable's value when it is set, valid text and not empty.
std::optional<std::string> non_empty_env(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// default_home_dir without the stop: nullopt when no variable names a home.
std::optional<fs::path> default_home_from_env() {
  if (auto local = non_empty_env("LOCALAPPDATA")) return platform::path_from_utf8(*local) / "kiv";
  // An empty USERPROFILE is accepted and gives a home relative to the current
  // directory.
  if (auto profile = platform::get_env("USERPROFILE"))
    return platform::path_from_utf8(*profile) / "AppData" / "Local" / "kiv";
  if constexpr (!platform::kWindows) {
    if (auto data = non_empty_env("XDG_DATA_HOME")) return platform::path_from_utf8(*data) / "kiv";
    if (auto home = non_empty_env("HOME"))
      return platform::path_from_utf8(*home) / ".local" / "share" / "kiv";
  }
  return std::nullopt;
}

// An environment variable holding an absolute path.
std::optional<fs::path> absolute_dir_from_env(const char* name) {
  auto value = platform::get_env(name);
  if (!value) return std::nullopt;
  auto dir = platform::path_from_utf8(*value);
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

}  // namespace

std::optional<Home> find_home() {
  if (auto kiv_home = non_empty_env("KIV_HOME")) return Home{platform::path_from_utf8(*kiv_home)};
  if (auto home = default_home_from_env()) return Home{std::move(*home)};
  return std::nullopt;
}

Home resolve_home() {
  if (auto kiv_home = non_empty_env("KIV_HOME")) {
    fs::path home = platform::path_from_utf8(*kiv_home);
    ensure_directory(home, "Failed to create KIV_HOME directory");
    return Home{home};
  }
  fs::path home = default_home_dir();
  ensure_directory(home, "Failed to create kiv home directory");
  return Home{home};
}

fs::path default_home_dir() {
  if (auto home = default_home_from_env()) return std::move(*home);
  if constexpr (!platform::kWindows)
    stop("LOCALAPPDATA or USERPROFILE must be set on Windows",
         "none of LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME, HOME is set");
  stop("LOCALAPPDATA or USERPROFILE must be set on Windows",
       "none of LOCALAPPDATA, USERPROFILE is set");
}

fs::path make_dorvery_dir(const Home& home) {
  fs::path dir = dorvery_dir(home);
  ensure_directory(dir, "Failed to create dorvery directory");
  return dir;
}

Result<> ensure_pulse_folder(const fs::path& dir) {
  if (dir.empty() || entry_exists(dir)) return {};
  return platform::create_private_directories(dir);
}

fs::path make_pulse_dir(const Home& home) {
  fs::path dir = pulse_dir(home);
  if (auto made = ensure_pulse_folder(dir); !made)
    stop("Failed to create pulse directory", made.error().message);
  return dir;
}

Home resolve_home_and_dorvery() {
  Home home = resolve_home();
  make_dorvery_dir(home);
  return home;
}

std::optional<fs::path> claude_plugin_list() {
  // Claude Code moves its whole configuration, the plug-in list included, to
  // CLAUDE_CONFIG_DIR when that is set (there is no ".claude" part then).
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

std::string normalize_path(const fs::path& path) {
  std::string text = platform::path_to_utf8_lossy(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  constexpr std::string_view kVerbatim = "//?/";
  if (text.starts_with(kVerbatim)) text.erase(0, kVerbatim.size());
  return text;
}

std::string new_session_id() {
  const auto nanos = platform::wall_nanos();
  if (!nanos) stop("System clock before UNIX epoch", "the system clock reads a time before 1970");
  return platform::u128_to_string(*nanos) + "-" + std::to_string(platform::current_pid());
}

}  // namespace kiv

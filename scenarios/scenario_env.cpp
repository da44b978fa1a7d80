#include "scenario_env.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "common/dorvery.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "run_once.h"
#include "scenario_failure.h"

namespace kiv::scenarios {

namespace fs = std::filesystem;

namespace {

// Nanoseconds since 1970 for agent ids, strictly increasing within the
// process. Clocks coarser than the gap between two calls (Windows counts in
// 100 ns steps, some runtimes in milliseconds) would otherwise give two
// scenarios one id. Before 1970 the count is 0, as for the temporary root.
Nanos id_nanos() {
  auto nanos = platform::wall_nanos();
  if (!nanos) return 0;
  static std::mutex mutex;
  static Nanos last = 0;
  std::lock_guard lock(mutex);
  last = std::max(*nanos, last + 1);
  return last;
}

std::optional<std::string> set_up_environment() {
  std::string why_not;
  auto base = temporary_root_parent(&why_not);
  if (!base) return why_not;
  if (!why_not.empty()) (void)platform::write_stderr("dorv-scenarios: " + why_not + "\n");
  fs::path root = *base / platform::path_from_utf8(temporary_root_name(
                              platform::current_pid(), platform::wall_nanos().value_or(0)));
  fs::path home = root / "kiv";
  // Failures are left to the home layout, which creates the home again when
  // it first needs it and stops with its own message if that fails.
  (void)platform::create_private_directories(root);
  (void)platform::create_private_directories(home);
  auto root_text = platform::path_to_utf8(root);
  auto home_text = platform::path_to_utf8(home);
  if (!root_text || !home_text)
    return "Failed to set HOME to \"" + platform::path_to_utf8_lossy(root) +
           "\": the path is not valid Unicode";
  return set_variables(isolating_variables(*root_text, *home_text));
}

}  // namespace

std::optional<fs::path> temporary_root_parent(std::string* notice) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (!ec) return temp;
  // The root is created with its missing parents and a failure is left to
  // the home layout, so any folder of our own does; one below the current
  // folder is the nearest.
  std::error_code cwd_ec;
  fs::path here = fs::current_path(cwd_ec);
  if (cwd_ec) {
    *notice = "Failed to find the system temporary directory (" + ec.message() +
              ") and the current directory (" + cwd_ec.message() + ")";
    return std::nullopt;
  }
  fs::path fallback = here / "kiv-scenario-tmp";
  *notice = "the system temporary directory cannot be found (" + ec.message() + "); using " +
            platform::path_to_utf8_lossy(fallback);
  return fallback;
}

void init_scenario_environment() {
  static RunOnce once;
  if (auto failure = once.run(set_up_environment)) throw ScenarioFailure(*failure);
}

std::string unique_agent_id(std::string_view label) {
  return std::string(label) + "-" + std::to_string(platform::current_pid()) + "-" +
         platform::u128_to_string(id_nanos());
}

Home scenario_home() {
  static const Home home = [] {
    Home resolved = resolve_home();
    make_dorvery_dir(resolved);
    make_pulse_dir(resolved);
    return resolved;
  }();
  return home;
}

fs::path pulse_file_path(std::string_view agent_id) {
  return kiv::pulse_file_path(scenario_home(), agent_id);
}

fs::path scenario_perch(std::string_view agent_id) { return perch_dir(scenario_home(), agent_id); }

void clear_agent_state(std::string_view agent_id) {
  std::error_code ec;
  fs::remove(pulse_file_path(agent_id), ec);
  const fs::path perch = scenario_perch(agent_id);
  // Alone, so that the listener ends even where the rest cannot be removed.
  fs::remove(ready_path(perch), ec);
  fs::remove_all(perch, ec);
}

std::vector<platform::EnvPair> isolating_variables(const std::string& root,
                                                   const std::string& home) {
  // Claude Code's own folder, where the plug-in list lives, follows
  // CLAUDE_CONFIG_DIR before the profile: left as it is, a run inside a
  // Claude Code session would hand its listeners over to the user's
  // installed dorv. It names the folder the profile would give.
  std::string claude_config =
      platform::path_to_utf8_lossy(platform::path_from_utf8(root) / ".claude");
  return {{"HOME", root},
          {"USERPROFILE", root},
          {"CLAUDE_CONFIG_DIR", claude_config},
          {"KIV_HOME", home},
          {"KIV_TRAMPOLINE_GUARD", "1"}};
}

std::string temporary_root_name(uint32_t pid, Nanos nanos) {
  return "kiv-18.7.1-test-" + std::to_string(pid) + "-" + platform::u128_to_string(nanos);
}

std::optional<std::string> set_variables(const std::vector<platform::EnvPair>& variables) {
  for (const auto& [name, value] : variables)
    if (!platform::set_env(name, value)) return "Failed to set " + name + " to \"" + value + "\"";
  return std::nullopt;
}

}  // namespace kiv::scenarios

// Claude Code's plug-in list on whatever bytes it may hold: the listener
// reads it once per loop turn to notice a newer installed dorv. The input is
// written to USERPROFILE/.claude/plugins/installed_plugins.json of a scratch
// profile, beside an installation folder that holds a dorv, so that seeds
// naming that folder reach the end of the walk. Properties:
// - find_installed_dorv never fails other than by nullopt;
// - what it answers is a dorv that exists, in the folder the list's
//   "plugins" -> "kiv@brovik" -> [0] -> "installPath" names;
// - find_handoff_target, which resolves that path against the running
//   executable, answers nothing or the same path.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "common/dorvery.h"
#include "common/win_spawn.h"
#include "fuzz_support.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

kiv::fuzz::ScratchDir& profile() {
  static kiv::fuzz::ScratchDir dir("plugins");
  return dir;
}

fs::path list_path() { return profile().path() / ".claude" / "plugins" / "installed_plugins.json"; }

// The installPath the list names, read without the engine's walk.
std::optional<std::string> named_install_path(std::string_view bytes) {
  auto list = nlohmann::json::parse(bytes, nullptr, false);
  if (list.is_discarded()) return std::nullopt;
  const auto pointer = nlohmann::json::json_pointer("/plugins/kiv@brovik/0/installPath");
  try {
    const auto& value = list.at(pointer);
    if (value.is_string() && list.at("/plugins/kiv@brovik"_json_pointer).is_array())
      return value.get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KIV_FUZZ_CHECK(kiv::platform::set_env("USERPROFILE", profile().path().string()));
  fs::create_directories(list_path().parent_path());
  // The folder the seeds name; its path is written into them by the seed
  // generator as "@INSTALL@", which stands for this folder.
  const auto install = profile().path() / "install";
  fs::create_directories(install);
  kiv::fuzz::write_bytes(install / (std::string("dorv") + kiv::platform::executable_suffix()), "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string install = (profile().path() / "install").string();
  for (size_t at = bytes.find("@INSTALL@"); at != std::string::npos;
       at = bytes.find("@INSTALL@", at + install.size()))
    bytes.replace(at, 9, install);
  kiv::fuzz::write_bytes(list_path(), bytes);

  auto found = kiv::find_installed_dorv(kiv::claude_plugin_list());
  if (found) {
    std::error_code ec;
    KIV_FUZZ_CHECK(fs::exists(*found, ec) || fs::is_symlink(*found, ec));
    auto named = named_install_path(bytes);
    KIV_FUZZ_CHECK(named.has_value());
    KIV_FUZZ_CHECK(*found == kiv::platform::path_from_utf8(*named) /
                                 (std::string("dorv") + kiv::platform::executable_suffix()));
  }
  auto target = kiv::find_handoff_target(kiv::claude_plugin_list());
  KIV_FUZZ_CHECK(!target || (found && *target == *found));
  return 0;
}

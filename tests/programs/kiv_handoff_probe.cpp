// A stand-in for an installed dorv in the hand-off tests. Tests copy it into
// an installation folder as "dorv" together with a probe.json beside it:
//   {"name": TEXT, "record": FILE, "exit": CODE,
//    "list": PLUGIN_LIST, "list_text": TEXT or null}
// It appends to FILE what it was started with:
//   run:NAME, then arg:ARG per argument, env:NAME=VALUE per environment entry,
//   then end
// then, when "list" is given, writes "list_text" over the plug-in list (or
// removes the list when "list_text" is null), and ends with CODE. Each copy
// reads the probe.json of its own folder, so two installations can behave
// differently. Without a readable probe.json it ends with 3.
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace fs = std::filesystem;
namespace platform = kiv::platform;

namespace {

std::string record_of(const std::string& name, int argc, char** argv) {
  std::string text = "run:" + name + "\n";
  for (int i = 1; i < argc; ++i) text += std::string("arg:") + argv[i] + "\n";
  for (const auto& pair : platform::environment())
    text += "env:" + pair.name + "=" + pair.value + "\n";
  return text + "end\n";
}

void rewrite_list(const nlohmann::json& config) {
  auto list = platform::path_from_utf8(config["list"].get<std::string>());
  if (config["list_text"].is_null()) {
    std::error_code ec;
    fs::remove(list, ec);
    return;
  }
  std::ofstream(list, std::ios::binary | std::ios::trunc) << config["list_text"].get<std::string>();
}

}  // namespace

// Exit codes: the configured one, 3 when the configuration cannot be used.
int main(int argc, char** argv) try {
  auto self = platform::executable_path();
  if (!self) return 3;
  std::ifstream in(self->parent_path() / "probe.json", std::ios::binary);
  auto config = nlohmann::json::parse(in, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return 3;
  {
    std::ofstream record(platform::path_from_utf8(config["record"].get<std::string>()),
                         std::ios::binary | std::ios::app);
    record << record_of(config["name"].get<std::string>(), argc, argv);
  }
  if (config.contains("list")) rewrite_list(config);
  platform::exit_process(config["exit"].get<int>());
} catch (const std::exception&) {
  return 3;
}

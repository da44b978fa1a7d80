/*
 * Writes the status as one JSON object to a temporary file that then replaces status.json, and
 * reads it back, giving nothing when the file is missing or not of that form.
 */
#include "bridge/bridge_status.h"

#include <nlohmann/json.hpp>

#include "bridge/bridge_db.h"
#include "common/file_util.h"
#include "platform/files.h"

namespace kiv::bridge {

namespace {
std::filesystem::path status_file(const Home& home) { return bridge_dir(home) / "status.json"; }
}  // namespace

Result<> write_bridge_status(const Home& home, const BridgeStatus& s) {
  nlohmann::ordered_json json = {{"pid", s.pid},
                                 {"site", s.site},
                                 {"broker", s.broker},
                                 {"last_error", s.last_error},
                                 {"updated", s.updated}};
  const auto file = status_file(home);
  // In the same folder as the target, so the replacement stays on one volume.
  const auto temp = file.parent_path() / "status.json.tmp";
  // The replace handler keeps dump from throwing when an error text holds invalid UTF-8.
  KIV_TRY(
      write_whole_file(temp, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  return platform::replace_file(temp, file);
}

std::optional<BridgeStatus> read_bridge_status(const Home& home) {
  auto text = read_whole_file(status_file(home));
  if (!text) return std::nullopt;
  // With exceptions off, a parse failure gives a discarded value, which is_object() turns away
  // too.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  BridgeStatus s;
  try {
    s.pid = json.value("pid", 0u);
    s.site = json.value("site", "");
    s.broker = json.value("broker", "");
    s.last_error = json.value("last_error", "");
    s.updated = json.value("updated", int64_t{0});
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a field of another type: not a status this bridge wrote
  }
  return s;
}

}  // namespace kiv::bridge

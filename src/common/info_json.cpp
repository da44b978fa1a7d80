// The JSON form of the agent info record.
//
// Reading is strict where a wrong record would mislead the duplicate-listener
// check (a duplicated key, a missing key, a wrong type all fail the record)
// and lenient about keys the record does not define, which a parsed record
// drops; the busy mark edits the file's members in place and keeps them.
#include "common/info_json.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "common/file_util.h"
#include "common/home_paths.h"
#include "common/json_limited.h"

namespace kiv {

namespace {

using nlohmann::json;

// nlohmann's parser keeps one of two equal keys without a word, so the keys
// of every open object are tracked while parsing. Fails on malformed JSON and
// on any object, at any depth, that holds a key twice.
[[nodiscard]] Result<json> parse_rejecting_duplicates(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto track = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(key).second && !duplicate) duplicate = key;
    }
    return true;
  };
  json doc = parse_json_limited<json>(text, track);
  if (doc.is_discarded())
    return fail(Error::invalid_data("info.json is not valid JSON or nests too deeply"));
  if (duplicate) return fail(Error::invalid_data("duplicate field `" + *duplicate + "`"));
  return doc;
}

Error missing(const char* key) {
  return Error::invalid_data(std::string("missing field `") + key + "`");
}

Error wrong_type(const char* key, const char* expected) {
  return Error::invalid_data(std::string("invalid type for `") + key + "`, expected " + expected);
}

// A non-negative integer that fits in 32 bits; fractions and larger numbers
// are not process ids.
std::optional<uint32_t> as_u32(const json& value) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n <= kMax) return static_cast<uint32_t>(n);
  } else if (value.is_number_integer()) {
    auto n = value.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= kMax) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

[[nodiscard]] Result<std::string> required_text(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return fail(missing(key));
  if (!it->is_string()) return fail(wrong_type(key, "a string"));
  return it->get<std::string>();
}

[[nodiscard]] Result<std::optional<std::string>> optional_text(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(wrong_type(key, "a string or null"));
  return std::optional<std::string>(it->get<std::string>());
}

[[nodiscard]] Result<std::optional<uint32_t>> optional_u32(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<uint32_t>();
  auto n = as_u32(*it);
  if (!n) return fail(wrong_type(key, "an unsigned 32-bit integer or null"));
  return n;
}

// Number first, then text; nothing else is a pid.
[[nodiscard]] Result<PidValue> read_pid(const json& doc) {
  auto it = doc.find("pid");
  if (it == doc.end()) return fail(missing("pid"));
  if (auto n = as_u32(*it)) return PidValue{*n};
  if (it->is_string()) return PidValue{it->get<std::string>()};
  return fail(Error::invalid_data("data did not match any variant of untagged enum PidValue"));
}

[[nodiscard]] Result<PerchState> read_state(const json& doc) {
  auto it = doc.find("state");
  if (it == doc.end()) return fail(missing("state"));
  if (!it->is_string()) return fail(wrong_type("state", "a string"));
  auto state = parse_perch_state(it->get_ref<const std::string&>());
  if (!state) return fail(Error::invalid_data("unknown variant `" + it->get<std::string>() + "`"));
  return *state;
}

[[nodiscard]] Result<std::vector<std::string>> read_history(const json& doc) {
  std::vector<std::string> history;
  auto it = doc.find("project_history");
  if (it == doc.end()) return history;
  if (!it->is_array()) return fail(wrong_type("project_history", "a list of strings"));
  for (const auto& item : *it) {
    if (!item.is_string()) return fail(wrong_type("project_history", "a list of strings"));
    history.push_back(item.get<std::string>());
  }
  return history;
}

[[nodiscard]] Result<InfoJson> info_from_json(const json& doc) {
  if (!doc.is_object()) return fail(Error::invalid_data("info.json is not a JSON object"));
  InfoJson info;
  KIV_TRY_ASSIGN(info.dorv_id, required_text(doc, "dorv_id"));
  KIV_TRY_ASSIGN(info.started, required_text(doc, "started"));
  KIV_TRY_ASSIGN(info.mode, required_text(doc, "mode"));
  KIV_TRY_ASSIGN(info.pid, read_pid(doc));
  KIV_TRY_ASSIGN(info.session_id, required_text(doc, "session_id"));
  KIV_TRY_ASSIGN(info.state, read_state(doc));
  KIV_TRY_ASSIGN(info.parent_pid, optional_u32(doc, "parent_pid"));
  KIV_TRY_ASSIGN(info.parent_id, optional_text(doc, "parent_id"));
  KIV_TRY_ASSIGN(info.agent_id, optional_text(doc, "agent_id"));
  KIV_TRY_ASSIGN(info.cwd, optional_text(doc, "cwd"));
  KIV_TRY_ASSIGN(info.project_history, read_history(doc));
  return info;
}

}  // namespace

std::string serialize_info(const InfoJson& info) {
  nlohmann::ordered_json out;
  out["dorv_id"] = info.dorv_id;
  out["started"] = info.started;
  out["mode"] = info.mode;
  std::visit([&](const auto& pid) { out["pid"] = pid; }, info.pid.value);
  out["session_id"] = info.session_id;
  out["state"] = perch_state_name(info.state);
  if (info.parent_pid) out["parent_pid"] = *info.parent_pid;
  if (info.parent_id) out["parent_id"] = *info.parent_id;
  if (info.agent_id) out["agent_id"] = *info.agent_id;
  if (info.cwd) out["cwd"] = *info.cwd;
  if (!info.project_history.empty()) out["project_history"] = info.project_history;
  // Texts are meant to be UTF-8; a stray invalid byte becomes U+FFFD instead
  // of making the whole record unwritable.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<InfoJson> parse_info(std::string_view text) {
  KIV_TRY_ASSIGN(auto doc, parse_rejecting_duplicates(text));
  return info_from_json(doc);
}

std::optional<InfoJson> read_info(const std::filesystem::path& perch) {
  auto text = read_whole_file(info_path(perch));
  if (!text) return std::nullopt;
  auto info = parse_info(*text);
  if (!info) return std::nullopt;
  return *std::move(info);
}

std::optional<uint32_t> read_info_pid(const std::filesystem::path& perch) {
  auto info = read_info(perch);
  if (!info || !info->pid.is_number()) return std::nullopt;
  return std::get<uint32_t>(info->pid.value);
}

void mark_busy(const std::filesystem::path& info_path) {
  const auto text = read_whole_file(info_path);
  if (!text || !parse_info(*text)) return;  // only a record is marked
  // The file's own members in their order, as the project-history merge
  // keeps them: members that this system does not define belong to others.
  auto document = parse_json_limited<nlohmann::ordered_json>(*text);
  if (!document.is_object()) return;
  document["pid"] = "BUSY";  // replaces the value in its place
  (void)write_whole_file(
      info_path, document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace kiv

// The agent info record, perch/info.json: who serves the agent, in which state
// its perch is and which projects it worked in.
//
// Pure values and small process look-ups; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "platform/process.h"

namespace kiv {

// Declared order; written and read as the lower-case names.
enum class PerchState { listener, capsule, live, psyche, spine, touch, working };
std::string_view perch_state_name(PerchState state);
std::optional<PerchState> parse_perch_state(std::string_view name);

// A listener's process id (Number) or a text such as "BUSY" (Text).
struct PidValue {
  std::variant<uint32_t, std::string> value;
  bool is_number() const { return std::holds_alternative<uint32_t>(value); }
  bool operator==(const PidValue&) const = default;
};

struct InfoJson {
  std::string dorv_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::listener;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<std::string> project_history;
  bool operator==(const InfoJson&) const = default;
};

// A fresh record started now (Pacific stamp), pid as Number.
InfoJson new_info(std::string_view agent_id, std::string_view mode, uint32_t pid,
                  std::string_view session_id, PerchState state, std::optional<uint32_t> parent_pid,
                  std::optional<std::string> cwd);

// Compact JSON, keys in the record's order, optional members left out.
std::string serialize_info(const InfoJson& info);
// Any key order, unknown keys ignored; a duplicate key, a missing required key
// or a wrong type fails the whole record.
Result<InfoJson> parse_info(std::string_view text);

// perch/info.json as a record; nullopt for a missing, unreadable or malformed
// file.
std::optional<InfoJson> read_info(const std::filesystem::path& perch);
// The numeric pid of perch/info.json; nullopt for a missing, unreadable or
// malformed file and for a Text pid.
std::optional<uint32_t> read_info_pid(const std::filesystem::path& perch);

// Records in the info.json at `info_path` that nobody listens for the agent:
// its "pid" becomes the text "BUSY", in its place. Every other member, keys
// the record does not define included, keeps its value and its position.
// A file that does not parse as a record is left as it is; nothing is
// reported.
void mark_busy(const std::filesystem::path& info_path);

// The nearest of up to ten ancestors whose image name starts with "claude"
// (any letter case), else the direct parent, else nullopt.
std::optional<uint32_t> find_claude_ancestor();
// The same walk over a given snapshot, starting at `self`.
std::optional<uint32_t> find_claude_ancestor_in(
    const std::map<uint32_t, platform::ProcessEntry>& snapshot, uint32_t self);

}  // namespace kiv

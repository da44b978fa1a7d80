// The agent info record, perch/info.json: who serves the agent, in which state
// its perch is and which projects it worked in.
//
// Pure values; thread-safe. The file form is common/info_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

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
}  // namespace kiv

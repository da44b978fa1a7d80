/*
 * Translates perch states to and from their names through one table, and fills a new info record
 * stamped with the current time.
 */
#include "common/types.h"

#include <array>

#include "common/trace.h"

namespace kiv {

namespace {

// Indexed by the enum's value, so the order must match the declaration.
constexpr std::array<std::string_view, 7> kPerchStateNames = {
    "listener", "capsule", "live", "psyche", "spine", "touch", "working"};

}  // namespace

// The index is not checked, so a new state needs its name in the table too.
std::string_view perch_state_name(PerchState state) {
  return kPerchStateNames[static_cast<size_t>(state)];
}

// Matches the whole name, case included: "live" gives a state, "Live" gives nullopt.
std::optional<PerchState> parse_perch_state(std::string_view name) {
  for (size_t i = 0; i < kPerchStateNames.size(); ++i)
    if (kPerchStateNames[i] == name) return static_cast<PerchState>(i);
  return std::nullopt;
}

InfoJson new_info(std::string_view agent_id, std::string_view mode, uint32_t pid,
                  std::string_view session_id, PerchState state, std::optional<uint32_t> parent_pid,
                  std::optional<std::string> cwd) {
  // The agent_id argument goes into dorv_id; the record's own agent_id, parent_id and
  // project_history stay empty.
  InfoJson info;
  info.dorv_id = agent_id;
  info.started = pacific_stamp();
  info.mode = mode;
  info.pid = PidValue{pid};
  info.session_id = session_id;
  info.state = state;
  info.parent_pid = parent_pid;
  info.cwd = std::move(cwd);
  return info;
}

}  // namespace kiv

// Watching the Claude Code process that a listener serves.
#include "dorv/session_watch.h"

#include "common/file_util.h"
#include "common/info_json.h"
#include "common/sender.h"
#include "dorv/listener_state.h"

namespace kiv::dorv {

namespace {

// The parent recorded at start-up. Later writers of info.json (the hooks'
// busy mark) keep it. A record that cannot be read leaves the listener
// unwatched, as it was before sessions were watched.
std::optional<uint32_t> recorded_parent(const ListenerState& state) {
  auto text = read_whole_file(state.info);
  if (!text) return std::nullopt;
  auto record = parse_info(*text);
  if (!record || !record->parent_pid || *record->parent_pid == 0) return std::nullopt;
  if (*record->parent_pid == state.own_pid) return std::nullopt;
  return record->parent_pid;
}

}  // namespace

bool session_gone(ListenerState& state) {
  SessionWatch& watch = state.session;
  if (!watch.read) {
    watch.pid = recorded_parent(state);
    watch.read = true;
  }
  return watch.pid && !process_alive(*watch.pid);
}

StepResult session_watch_step(ListenerState& state) {
  if (!session_gone(state)) return kGoOn;
  return ListenerEnd{EndReason::session_ended, std::to_string(*state.session.pid)};
}

}  // namespace kiv::dorv

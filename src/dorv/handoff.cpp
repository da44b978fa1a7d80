// The hand-off check of a loop turn: when Claude Code has installed a dorv
// that is not this one, the agent is served by that executable instead.
//
// The parent gives up its registration, socket, lock and ready file, runs
// the installed dorv as a child listener with the same standard streams, and
// ends with the child's exit code. A child that ends with 42 has found yet another
// installation and given the agent back; the parent then runs that one.
#include "dorv/handoff.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/file_util.h"
#include "common/listener_socket.h"
#include "common/trace.h"
#include "common/win_spawn.h"
#include "dorv/exit_status.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/spawn.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

constexpr int kExitBubbled = exit_code(ExitStatus::handoff_bubbled);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The perch is left to the child: no registry row, no ready file, no lock.
// Every connection whose frame is not complete, those in the backlog
// included, is reset and the socket closed, so that each of those senders
// spools its message for the child instead of waiting on a parent that no
// longer reads. A frame that was complete has been handled in its turn.
void give_up_perch(ListenerState& state) {
  if (state.socket) {
    detach_listener(*state.socket);
    reset_connections(*state.socket);
  }
  remove_quietly(state.ready);
  state.perch_lock.reset();
}

ListenerEnd run_handoff_children(ListenerState& state, fs::path target) {
  const std::string& id = state.options.agent_id;
  auto args = handoff_args(id, state.options.live, state.options.psyche);
  for (;;) {
    print_notice(kIconCheck, "HANDOFF:" + id + " target=" + platform::path_to_utf8_lossy(target));
    give_up_perch(state);
    auto code =
        platform::spawn_and_wait(target, args, handoff_environment(platform::environment()));
    if (!code) return ListenerEnd{EndReason::handoff_not_started, code.error()};
    if (*code != kExitBubbled) return ListenerEnd{EndReason::handoff_child_ended, "", *code};
    auto next = find_handoff_target(state.options.plugin_list);
    if (!next) return ListenerEnd{EndReason::handoff_race};
    print_notice(kIconCheck,
                 "HANDOFF_RESPAWN:" + id + " next=" + platform::path_to_utf8_lossy(*next));
    target = std::move(*next);
  }
}

}  // namespace

bool is_handoff_child() { return platform::get_env("DORV_HANDOFF_CHILD").has_value(); }

std::vector<std::string> handoff_args(std::string_view agent_id, bool live, bool psyche) {
  std::vector<std::string> args{"poll", std::string(agent_id), "listen"};
  if (psyche)
    args.emplace_back("--psyche");
  else if (live)
    args.emplace_back("--live");
  return args;
}

std::vector<platform::EnvPair> handoff_environment(std::vector<platform::EnvPair> current) {
  std::erase_if(current, [](const platform::EnvPair& pair) {
    return equals_ignoring_ascii_case(pair.name, "DORV_HANDOFF_CHILD") ||
           equals_ignoring_ascii_case(pair.name, "KIV_TRAMPOLINE_GUARD");
  });
  current.push_back({"DORV_HANDOFF_CHILD", "1"});
  current.push_back({"KIV_TRAMPOLINE_GUARD", "1"});
  return current;
}

StepResult handoff_check(ListenerState& state, platform::MonoInstant now) {
  // The list is read and parsed only when its time changed, and every few
  // seconds for an installation folder that fills after the list was written.
  const auto& list = state.options.plugin_list;
  if (list && !state.plugin_list.changed(*list, now)) return kGoOn;
  auto target = find_handoff_target(list);
  if (!target) return kGoOn;
  // A wrapper that runs this listener manages upgrades itself: leave the
  // perch as it is and tell the wrapper.
  if (platform::get_env("DORV_UNDER_WRAPPER")) return ListenerEnd{EndReason::handoff_deferred};
  // A hand-off child gives the agent back to its parent, which runs the
  // executable installed by then.
  if (is_handoff_child()) {
    give_up_perch(state);
    return ListenerEnd{EndReason::handoff_bubbled};
  }
  return run_handoff_children(state, std::move(*target));
}

}  // namespace kiv::dorv

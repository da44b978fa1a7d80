#include "dorv/hook_command.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/markers.h"
#include "common/perch_lock.h"
#include "common/registry.h"
#include "common/sender.h"
#include "dorv/hook_input.h"
#include "dorv/session_record.h"
#include "dorv/tool_nudge.h"
#include "dorv/turn_watch.h"
#include "dorv/whoami.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

// SessionEnd must not hold the session's exit for long (Claude Code cuts its
// hooks short after about 1.5 s): every listener is asked at once and all
// are waited for together, within this bound. A listener notices its stop
// marker within one poll interval (500 ms by default).
constexpr auto kEndWait = std::chrono::milliseconds(800);
constexpr auto kEndPollStep = std::chrono::milliseconds(25);

// What a listener's own end on its stop marker does, for one that is gone
// without it: on Windows Claude Code ends the monitor's whole process tree,
// so the listener dies before it reads its marker. Done only while holding
// the perch's lock, so that no listener serves it or starts meanwhile, and
// only to the row whose pid is a process that is gone, so that a newer
// listener's row stays.
void withdraw_dead_listener(const fs::path& perch) {
  auto lock = claim_perch(perch, std::chrono::milliseconds(0));
  if (!lock) return;
  clear_stop(perch);
  const Home home = home_of_perch(perch);
  auto agent = platform::path_to_utf8(perch.filename());
  if (!agent) return;
  if (auto pid = lookup_pid(*agent, home); pid && !process_alive(*pid))
    (void)unregister_dead_agent(*agent, *pid, home);
  remove_quietly(ready_path(perch));
}

void stop_all_and_wait(const std::vector<fs::path>& perches) {
  std::vector<fs::path> asked;
  for (const auto& perch : perches)
    if (request_stop(perch)) asked.push_back(perch);
  auto deadline = std::chrono::steady_clock::now() + kEndWait;
  std::vector<fs::path> waiting = asked;
  while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(waiting, [](const fs::path& perch) { return !perch_served(perch); });
    if (!waiting.empty()) std::this_thread::sleep_for(kEndPollStep);
  }
  // A listener that ended before it read its marker would leave it behind
  // for the agent's next listener, and its registry row and ready file for
  // every sender; one still running keeps its marker and stops at its next
  // turn.
  for (const auto& perch : asked)
    if (!perch_served(perch)) withdraw_dead_listener(perch);
}

// The agent recorded for exactly this session, whether or not a listener
// serves it still.
std::optional<std::string> recorded_agent(const Home& home, const SessionKey& session) {
  for (const auto& record : read_session_records(home))
    if (record.key.session_id == session.session_id && record.key.claude_pid == session.claude_pid)
      return record.agent_id;
  return std::nullopt;
}

// /clear gives the process a new session but keeps it running, and with it
// the monitor's listener; its agent stays.
bool process_goes_on(const HookInput& input) {
  return input.reason == "clear" || input.reason == "resume";
}

void print_context(const HookInput& input, const SessionKey& session) {
  try {
    auto home = resolve_home();
    auto claimed = claim_session_agent(session, home);
    if (!claimed) return;
    bool print_mode = platform::get_env("CLAUDE_CODE_ENTRYPOINT") != "cli";
    // At a process's start its monitor comes after this hook; within a
    // running process (/clear, /compact, /resume) the listener either still
    // serves the agent or is gone for good.
    bool lost = claimed->process_known && input.source != "startup" &&
                !perch_served(perch_dir(home, claimed->agent_id));
    auto delivery = print_mode || lost ? Delivery::arm_monitor : Delivery::monitor;
    nlohmann::ordered_json out = {
        {"hookSpecificOutput",
         {{"hookEventName", "SessionStart"},
          {"additionalContext", session_context(claimed->agent_id, delivery)}}}};
    (void)platform::write_stdout(out.dump() + "\n");
  } catch (const std::exception&) {
    // No home can be made: the session goes on without kiv's context.
  }
}

void apply_event(std::string_view event, const HookInput& input, const Home& home,
                 const SessionKey& session) {
  std::vector<fs::path> perches;
  for (const auto& agent : agents_of_session(home, session))
    perches.push_back(perch_dir(home, agent));
  if (event == "end") {
    if (process_goes_on(input)) return;
    stop_all_and_wait(perches);
    // A listener already gone when the hook runs is no longer among the
    // session's agents; its record still names it.
    if (auto agent = recorded_agent(home, session)) {
      auto perch = perch_dir(home, *agent);
      if (std::find(perches.begin(), perches.end(), perch) == perches.end())
        withdraw_dead_listener(perch);
    }
    remove_session_record(home, session);
    return;
  }
  for (const auto& perch : perches) {
    if (event == "busy") {
      if (!input.transcript_path.empty())
        note_turn_start(perch, platform::path_from_utf8(input.transcript_path));
      clear_idle_ready(perch);
    } else if (event == "idle") {
      clear_turn_note(perch);
      set_idle_ready(perch);
    }
  }
}

// PostToolUse: the nudge of each of the session's agents, as the context
// that reaches the model's next request; nothing when none has news.
void print_nudge(const Home& home, const SessionKey& session) {
  if (!nudge_enabled()) return;
  const auto now = fs::file_time_type::clock::now();
  std::string context;
  for (const auto& agent : agents_of_session(home, session)) {
    auto text = take_nudge(home, agent, now);
    if (!text.empty()) context += (context.empty() ? "" : "\n\n") + text;
  }
  if (context.empty()) return;
  nlohmann::ordered_json out = {
      {"hookSpecificOutput", {{"hookEventName", "PostToolUse"}, {"additionalContext", context}}}};
  (void)platform::write_stdout(out.dump() + "\n");
}

int run_hook_on(std::string_view event, const std::optional<HookInput>& input,
                const std::optional<Home>& home, uint32_t claude_pid) {
  try {
    if (!input) return 0;
    SessionKey session{input->session_id, claude_pid};
    if (event == "start") {
      print_context(*input, session);
      return 0;
    }
    if (event == "tool") {
      if (home) print_nudge(*home, session);
      return 0;
    }
    if (home) apply_event(event, *input, *home, session);
  } catch (const std::exception&) {
    // A hook never fails the session; whatever went wrong is left undone.
  }
  return 0;
}

uint32_t claude_pid_from_env() {
  auto session = current_session();
  return session ? session->claude_pid : 0;
}

}  // namespace

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string session_context(std::string_view id, Delivery delivery) {
  std::string me(id);
  std::string word = shell_quoted(id);
  std::string text = "kiv: in this session you are the agent \"" + me +
                     "\". Other agents on this machine can message you and set alarms for you.";
  if (delivery == Delivery::arm_monitor)
    text +=
        " No listener serves you now: to receive, arm the Monitor tool on the command "
        "`dorv whoami --listen` (load it first with ToolSearch select:Monitor).";
  else
    text += " The kiv-listener monitor delivers them to you as EVENT lines.";
  text +=
      " A message arrives as <EVENT type=\"msg\" from=\"SENDER\">TEXT</EVENT>; reply with "
      "`dorv send SENDER --from " +
      word +
      " \"your reply\"`, and only when a reply is needed. An alarm arrives as "
      "<EVENT type=\"alarm\" ...>TEXT</EVENT>; set one with `dorv alarm " +
      word +
      " --in 10m \"text\"` (or --at HH:MM). `dorv agents` lists who listens. The kiv skill has "
      "the details.";
  return text;
}

int run_hook(std::string_view event, std::string_view input, const std::optional<Home>& home,
             uint32_t claude_pid) {
  return run_hook_on(event, parse_hook_input(input), home, claude_pid);
}

int run_hook_from_stdin(std::string_view event) {
  std::optional<HookInput> input;
  try {
    input = read_hook_input(std::cin);
  } catch (const std::exception&) {
    return 0;
  }
  return run_hook_on(event, input, find_home(), claude_pid_from_env());
}

}  // namespace kiv::dorv

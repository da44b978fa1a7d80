#include "dorv/hook_command.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/info_json.h"
#include "common/markers.h"
#include "common/sender.h"
#include "dorv/whoami.h"
#include "platform/console.h"
#include "platform/env.h"

namespace kiv::dorv {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// SessionEnd must not hold the session's exit for long (Claude Code cuts its
// hooks short after about 1.5 s): a listener notices its stop marker within
// one poll interval (500 ms by default).
constexpr auto kEndWait = std::chrono::milliseconds(1000);
constexpr auto kEndPollStep = std::chrono::milliseconds(50);

void stop_and_wait(const fs::path& perch) {
  auto pid = read_info_pid(perch);
  if (!pid) return;
  if (!request_stop(perch)) return;
  auto deadline = std::chrono::steady_clock::now() + kEndWait;
  while (process_alive(*pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kEndPollStep);
  // A listener that died before it read its marker (Claude Code also ends the
  // monitor's process group) would leave the marker behind, and it would stop
  // the agent's next listener at once.
  if (!process_alive(*pid)) clear_stop(perch);
}

void apply_event(std::string_view event, const fs::path& perch) {
  if (event == "busy") clear_idle_ready(perch);
  if (event == "idle") set_idle_ready(perch);
  if (event == "end") stop_and_wait(perch);
}

void print_context(const std::optional<std::string>& session_id,
                   const std::optional<fs::path>& dorvery) {
  auto id = session_agent_id(session_id, dorvery);
  if (!id) return;
  bool print_mode = platform::get_env("CLAUDE_CODE_ENTRYPOINT") != "cli";
  nlohmann::ordered_json out = {{"hookSpecificOutput",
                                 {{"hookEventName", "SessionStart"},
                                  {"additionalContext", session_context(*id, print_mode)}}}};
  (void)platform::write_stdout(out.dump() + "\n");
}

}  // namespace

std::optional<std::string> hook_session_id(std::string_view input) {
  // Only a top-level member is wanted: deeper values (prompts, transcripts)
  // are dropped while parsing, so no nesting depth of the input matters.
  auto keep_top = [](int depth, json::parse_event_t, json&) { return depth <= 1; };
  auto parsed = json::parse(input, keep_top, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  auto member = parsed.find("session_id");
  if (member == parsed.end() || !member->is_string()) return std::nullopt;
  auto id = member->get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

std::string session_context(std::string_view id, bool print_mode) {
  std::string me(id);
  std::string text = "kiv: in this session you are the agent \"" + me +
                     "\". Other agents on this machine can message you and set alarms for you.";
  if (print_mode)
    text +=
        " No listener runs by itself in print mode: to receive, arm the Monitor tool on the "
        "command `dorv whoami --listen` (load it first with ToolSearch select:Monitor).";
  else
    text += " The kiv-listener monitor delivers them to you as EVENT lines.";
  text +=
      " A message arrives as <EVENT type=\"msg\" from=\"SENDER\">TEXT</EVENT>; reply with "
      "`dorv send SENDER --from " +
      me +
      " \"your reply\"`, and only when a reply is needed. An alarm arrives as "
      "<EVENT type=\"alarm\" ...>TEXT</EVENT>; set one with `dorv alarm AGENT --in 10m "
      "\"text\"` (or --at HH:MM). `dorv agents` lists who listens. The kiv skill has the "
      "details.";
  return text;
}

int run_hook(std::string_view event, std::string_view input,
             const std::optional<fs::path>& dorvery) {
  try {
    auto session_id = hook_session_id(input);
    if (!session_id) return 0;
    if (event == "start") {
      print_context(session_id, dorvery);
      return 0;
    }
    if (!dorvery) return 0;
    for (const auto& agent : live_agents_of_session(*dorvery, *session_id))
      apply_event(event, perch_dir(*dorvery, agent));
  } catch (const std::exception&) {
    // A hook never fails the session; whatever went wrong is left undone.
  }
  return 0;
}

int run_hook_from_stdin(std::string_view event) {
  std::string input;
  try {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return 0;
  }
  return run_hook(event, input, existing_dorvery(find_home()));
}

}  // namespace kiv::dorv

#include "dorv/cli.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "common/agent_id.h"
#include "common/error.h"
#include "common/trace.h"
#include "dorv/cli_commands.h"
#include "dorv/hook_command.h"
#include "dorv/whoami.h"
#include "platform/console.h"
#include "platform/process.h"

namespace kiv::dorv {

namespace {

constexpr int kUsageError = 64;

struct Arguments {
  PollArgs poll;
  std::string poll_action;
  SendArgs send;
  AlarmArgs alarm;
  std::string target_id;
  std::string hook_event;
  bool whoami_listen = false;
};

void add_poll(CLI::App& app, Arguments& a) {
  auto* poll = app.add_subcommand("poll", "Run the listener of one agent");
  poll->add_option("agent-id", a.poll.agent_id, "The agent served")->required();
  poll->add_option("action", a.poll_action, "Must be: listen")
      ->required()
      ->check(CLI::IsMember({"listen"}));
  poll->add_flag("--live", a.poll.live, "Start in the state live");
  poll->add_flag("--psyche", a.poll.psyche, "Start in the state psyche (wins over --live)");
  poll->add_flag("--force", a.poll.force, "Skip the duplicate check and claim the perch anew");
  poll->add_option("--mode", a.poll.mode, "Mode text recorded in info.json")
      ->capture_default_str();
  poll->add_option("--poll-interval", a.poll.poll_interval_ms,
                   "Longest single wait in milliseconds")
      ->capture_default_str();
  poll->add_option("--session-id", a.poll.session_id, "Session recorded in info.json");
  poll->add_option("--pulse-after", a.poll.pulse_after_secs,
                   "End with PULSE_TRIGGER after this many seconds");
  poll->add_flag("--exit-after-drain", a.poll.exit_after_drain,
                 "End after the first delivered batch of messages");
}

void add_send(CLI::App& app, Arguments& a) {
  auto* send = app.add_subcommand("send", "Send a message to an agent");
  send->add_option("recipient-id", a.send.recipient_id, "The receiving agent")->required();
  send->add_option("--from", a.send.sender_id, "The sending agent (reply address)");
  send->add_option("body", a.send.body, "The message; - reads standard input")->required();
}

void add_alarm(CLI::App& app, Arguments& a) {
  auto* alarm = app.add_subcommand("alarm", "Set an alarm for an agent");
  alarm->add_option("agent-id", a.alarm.agent_id, "The agent woken")->required();
  auto* at = alarm->add_option("--at", a.alarm.at_epoch, "Epoch second at which it fires");
  auto* in = alarm->add_option("--in", a.alarm.in_secs, "Seconds from now at which it fires");
  at->excludes(in);
  alarm->add_option("message", a.alarm.message, "The text delivered")->required();
}

void add_simple(CLI::App& app, Arguments& a) {
  auto* stop_cmd = app.add_subcommand("stop", "Ask an agent's listener to stop");
  stop_cmd->add_option("agent-id", a.target_id, "The agent")->required();
  app.add_subcommand("agents", "List the registered listeners");
}

void add_plugin_entries(CLI::App& app, Arguments& a) {
  auto* hook = app.add_subcommand("hook", "Claude Code hook of the kiv plug-in (JSON on stdin)");
  hook->add_option("event", a.hook_event, "busy, idle, end or start")
      ->required()
      ->check(CLI::IsMember({"busy", "idle", "end", "start"}));
  auto* whoami = app.add_subcommand("whoami", "Print this session's agent id");
  whoami->add_flag("--listen", a.whoami_listen, "Run the listener for that id");
}

int usage_error(const std::string& text) {
  (void)platform::write_stderr("dorv: " + text + "\n");
  return kUsageError;
}

std::optional<std::string> read_body(const std::string& body) {
  if (body != "-") return body;
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) return std::nullopt;
  return text;
}

int dispatch(CLI::App& app, Arguments& a) {
  if (app.got_subcommand("poll")) {
    if (auto valid = check_agent_id(a.poll.agent_id); !valid)
      return usage_error(valid.error().message);
    return run_poll(a.poll);
  }
  if (app.got_subcommand("send")) {
    for (const auto* id : {&a.send.recipient_id, &a.send.sender_id})
      if (!(id == &a.send.sender_id && id->empty()))
        if (auto valid = check_agent_id(*id); !valid) return usage_error(valid.error().message);
    auto body = read_body(a.send.body);
    if (!body) return usage_error("cannot read the message from standard input");
    a.send.body = *body;
    return run_send(a.send);
  }
  if (app.got_subcommand("alarm")) {
    if (auto valid = check_agent_id(a.alarm.agent_id); !valid)
      return usage_error(valid.error().message);
    if (!a.alarm.at_epoch && !a.alarm.in_secs) return usage_error("alarm needs --at or --in");
    return run_alarm(a.alarm);
  }
  if (app.got_subcommand("stop")) {
    if (auto valid = check_agent_id(a.target_id); !valid)
      return usage_error(valid.error().message);
    return run_stop(a.target_id);
  }
  if (app.got_subcommand("agents")) return run_agents();
  if (app.got_subcommand("hook")) return run_hook_from_stdin(a.hook_event);
  if (app.got_subcommand("whoami")) return run_whoami(a.whoami_listen);
  return usage_error("a command is required (poll, send, alarm, stop, agents); see --help");
}

}  // namespace

int run_cli(int argc, char** argv) {
  CLI::App app{"dorv: the kiv agent listener and messenger", "dorv"};
  app.set_version_flag("--version", "kiv v" KIV_VERSION);
  app.require_subcommand(0, 1);
  Arguments args;
  add_poll(app, args);
  add_send(app, args);
  add_alarm(app, args);
  add_simple(app, args);
  add_plugin_entries(app, args);
  // CLI11 takes the arguments after the program's name in reverse order.
  auto arguments = platform::utf8_arguments(argc, argv);
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  if (!reversed.empty()) reversed.pop_back();
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  try {
    return dispatch(app, args);
  } catch (const Stop& e) {
    (void)platform::write_stderr(std::string("dorv: ") + e.what() + "\n");
    return kFatalExit;
  } catch (const std::exception& e) {
    (void)platform::write_stderr(std::string("dorv: unexpected failure: ") + e.what() + "\n");
    return kFatalExit;
  }
}

}  // namespace kiv::dorv

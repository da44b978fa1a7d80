/*
 * Turns a command line into one call of a run_ function and hands back that call's exit code.
 * Control goes from run_cli to parse_arguments, which fills one Arguments object, and then to
 * dispatch, which checks ids and texts, converts typed counts and times, and starts the chosen
 * command. The parser writes into the fields of that object by reference, so it is built first and
 * outlives the parser. A step that may end the run early gives an optional exit code: nullopt
 * means go on, and a value is returned to the caller at once. What the parser cannot express, such
 * as which words send needs with --all, is checked in the dispatch functions.
 */
#include "dorv/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/utf8.h"
#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/trace.h"
#include "common/version.h"
#include "common/wall_clock.h"
#include "dorv/cli_agents.h"
#include "dorv/cli_alarms.h"
#include "dorv/cli_commands.h"
#include "dorv/cli_history.h"
#include "dorv/cli_inbox.h"
#include "dorv/cli_release.h"
#include "dorv/cli_send.h"
#include "dorv/hook_command.h"
#include "dorv/limit_settings.h"
#include "dorv/pulse_file.h"
#include "dorv/time_text.h"
#include "dorv/whoami.h"
#include "platform/console.h"
#include "platform/process.h"

namespace kiv::dorv {

namespace {

constexpr int kUsageError = exit_code(ExitStatus::usage);

// The longest wait a listener is given: one day. Longer values are taken as
// this one, so that every accepted value fits the wait's millisecond count.
constexpr uint64_t kMaxPollIntervalMs = 86'400'000;

// The add_ functions bind options to these fields, so an initial value here is also the value when
// an option is not given. target_id and json serve several sub-commands; that works because the
// parser accepts at most one sub-command per run.
struct Arguments {
  // Filled in two steps: the parser sets the id, flags, mode and session, then dispatch adds the
  // limits, the poll interval and the pulse time from the raw counts below.
  ListenerOptions poll;
  // The counts as typed; made durations once parsed (clamped_poll_interval,
  // capped_pulse_after), and durations from there to the wait.
  uint64_t poll_interval_ms = 500;
  // Stays empty when --pulse-after is not given, and dispatch then leaves a.poll.pulse_after as
  // ListenerOptions made it. A typed 0 is a value and is passed on.
  std::optional<uint64_t> pulse_after_secs;
  std::string poll_action;
  SendArgs send;
  AlarmArgs alarm;
  // Kept as typed, since the time forms are parsed in dispatch_alarm, where a bad one ends with a
  // usage error. Being optional, they tell an option that was not given from one with an empty
  // text.
  std::optional<std::string> alarm_at, alarm_in, alarm_every, alarm_cancel;
  std::string target_id;
  bool json = false;
  // Given or not: an empty text is a message too. Options of the parser,
  // which lives only while the arguments are parsed; what they tell is kept
  // in the flags below.
  CLI::Option* send_recipient = nullptr;
  CLI::Option* send_body = nullptr;
  CLI::Option* alarm_message = nullptr;
  bool send_recipient_given = false;
  bool send_body_given = false;
  bool alarm_message_given = false;
  // The sub-command given; empty when none was.
  std::string command;
  std::string hook_event;
  bool whoami_listen = false;
  bool inbox_take = false;
  // Optional so that limit_settings can tell an option that was not given from a typed 0, which
  // turns that limit off.
  std::optional<uint64_t> flood_limit, loop_limit;
  std::optional<std::string> release_from;
  HistoryArgs history;
  std::optional<std::string> history_since;
  uint64_t history_limit = 50;
};

void add_poll(CLI::App& app, Arguments& a) {
  auto* poll = app.add_subcommand("poll", "Run the listener of one agent");
  poll->footer("Example: dorv poll alice listen");
  poll->add_option("agent-id", a.poll.agent_id, "The agent served")->required();
  // The word is required and must be listen, but it selects nothing: dispatch goes to run_poll
  // without reading it.
  poll->add_option("action", a.poll_action, "Must be: listen")
      ->required()
      ->check(CLI::IsMember({"listen"}));
  poll->add_flag("--live", a.poll.live, "Start in the state live");
  poll->add_flag("--psyche", a.poll.psyche, "Start in the state psyche (wins over --live)");
  poll->add_flag("--force", a.poll.force,
                 "Take the perch over: ask a running listener to stop, then claim it anew");
  poll->add_option("--mode", a.poll.mode, "Mode text recorded in info.json")->capture_default_str();
  // capture_default_str puts the value the variable holds at this moment, 500, into the help text.
  // The default is therefore changed in Arguments alone, and the help follows.
  poll->add_option("--poll-interval", a.poll_interval_ms,
                   "Longest single wait in milliseconds (at most 86400000, one day; larger "
                   "values are taken as that)")
      ->capture_default_str();
  poll->add_option("--session-id", a.poll.session_id, "Session recorded in info.json");
  poll->add_option("--pulse-after", a.pulse_after_secs,
                   "End with PULSE_TRIGGER after this many seconds");
  poll->add_flag("--exit-after-drain", a.poll.exit_after_first_batch,
                 "End after the first delivered batch of messages");
  poll->add_option("--flood-limit", a.flood_limit,
                   "Messages one sender may have delivered within a minute before the rest are "
                   "held (default 20, or KIV_FLOOD_LIMIT; 0: no limit)");
  poll->add_option("--loop-limit", a.loop_limit,
                   "Messages two agents may exchange within an hour before the rest are held "
                   "(default 50, or KIV_LOOP_LIMIT; 0: no limit)");
}

// Neither positional is marked required, because the number of words needed depends on --all.
// dispatch_send makes that check once the flags are known.
void add_send(CLI::App& app, Arguments& a) {
  auto* send = app.add_subcommand("send", "Send a message to one agent, several, or all");
  send->footer(
      "Examples: dorv send bob --from alice \"lunch at noon?\"\n"
      "          dorv send bob,carol --from alice \"standup in 5\"\n"
      "          dorv send --all --from alice \"deploy done\"");
  // Positionals are filled in the order they are added, so the recipient must come before the
  // body. With --all the single word lands here although it is the message, and dispatch_send
  // moves it.
  a.send_recipient =
      send->add_option("recipient-id", a.send.recipient_id,
                       "The receiving agent, or several separated by commas (a,b,c)");
  a.send_body = send->add_option("body", a.send.body, "The message; - reads standard input");
  send->add_flag("--all", a.send.all, "Every agent with a live listener, the sender excluded");
  send->add_option("--from", a.send.sender_id, "The sending agent (reply address)");
  send->add_flag("--urgent", a.send.urgent,
                 "Mark it urgent: a busy recipient's nudge carries its whole text");
}

void add_alarm(CLI::App& app, Arguments& a) {
  auto* alarm = app.add_subcommand("alarm", "Set an alarm for an agent, or cancel alarms");
  alarm->footer(
      "Examples: dorv alarm alice --in 1h30m \"check the build\"\n"
      "          dorv alarm alice --at 09:00 \"standup\"\n"
      "          dorv alarm alice --at 2026-12-21T09:00+01:00 \"standup\"\n"
      "          dorv alarm alice --every 10m \"look at the queue\"\n"
      "          dorv alarm alice --at 09:00 --every 1d \"standup\"\n"
      "          dorv alarm alice --cancel \"standup\"");
  alarm->add_option("agent-id", a.alarm.agent_id, "The agent woken")->required();
  auto* at = alarm->add_option(
      "--at", a.alarm_at,
      "When it fires: epoch seconds, HH:MM (next such local time), 2026-12-21T09:00[+01:00]");
  auto* in = alarm->add_option("--in", a.alarm_in, "Delay until it fires: 90, 90s, 10m, 2h, 1h30m");
  auto* every = alarm->add_option(
      "--every", a.alarm_every,
      "Repeat it with this period: 90s, 10m, 2h, 1h30m, 1d (days keep the local time of day); "
      "without --at or --in it first fires one period from now");
  auto* cancel = alarm->add_option(
      "--cancel", a.alarm_cancel,
      "Remove the alarms (a repeating one with its series) with this message or epoch instead");
  // An exclusion in CLI11 works in both directions, so one call per pair is enough. --every stays
  // free to go with --at or --in: "--at 09:00 --every 1d" sets the first time and the period.
  at->excludes(in);
  cancel->excludes(at)->excludes(in)->excludes(every);
  // Not required here, because --cancel carries its own text and takes no message. dispatch_alarm
  // asks for the message in the other cases.
  a.alarm_message = alarm->add_option("message", a.alarm.message, "The text delivered");
}

void add_stop(CLI::App& app, Arguments& a) {
  auto* stop_cmd = app.add_subcommand("stop", "Ask an agent's listener to stop");
  stop_cmd->footer("Example: dorv stop alice");
  stop_cmd->add_option("agent-id", a.target_id, "The agent")->required();
}

void add_agents(CLI::App& app, Arguments& a) {
  auto* agents = app.add_subcommand("agents", "List the agents, their state, messages and alarms");
  agents->footer("Example: dorv agents --json");
  agents->add_flag("--json", a.json, "One JSON array instead of the table");
}

void add_inbox(CLI::App& app, Arguments& a) {
  auto* inbox = app.add_subcommand(
      "inbox", "Show the messages waiting for an agent, or take them with --take");
  inbox->footer("Examples: dorv inbox alice\n          dorv inbox alice --take");
  inbox->add_option("agent-id", a.target_id, "The agent")->required();
  inbox->add_flag("--json", a.json, "One JSON array with the full bodies");
  inbox->add_flag("--take", a.inbox_take,
                  "Take the waiting messages now, as EVENT lines, marked delivered");
}

void add_alarms(CLI::App& app, Arguments& a) {
  auto* alarms = app.add_subcommand("alarms", "Show the alarms set for an agent");
  alarms->footer("Example: dorv alarms alice");
  alarms->add_option("agent-id", a.target_id, "The agent")->required();
  alarms->add_flag("--json", a.json, "One JSON array instead of the table");
}

// What the limits of the delivery gate hold: release and history.
void add_release(CLI::App& app, Arguments& a) {
  auto* release = app.add_subcommand(
      "release",
      "Deliver what the flood and loop limits hold for an agent, and lift the loop "
      "limit for an hour");
  release->footer("Example: dorv release alice --from bob");
  release->add_option("agent-id", a.target_id, "The agent whose messages are held")->required();
  release->add_option("--from", a.release_from, "Only what this sender sent (default: all)");
}

void add_history(CLI::App& app, Arguments& a) {
  auto* history = app.add_subcommand(
      "history", "Show what an agent received (and sent, with --with), oldest first (read-only)");
  history->footer(
      "Examples: dorv history alice --with bob --since 2h\n"
      "          dorv history alice --grep deploy --json");
  history->add_option("agent-id", a.history.agent_id, "The agent")->required();
  history->add_option("--with", a.history.with, "Only the conversation with this agent, both ways");
  history->add_option("--since", a.history_since, "Only this far back: 90s, 10m, 2h, 1h30m");
  history->add_option("--grep", a.history.grep, "Only messages containing this text (any case)");
  history->add_option("--limit", a.history_limit, "The newest this many (0: all)")
      ->capture_default_str();
  history->add_flag("--json", a.history.json, "One JSON array with the full bodies");
}

void add_hook(CLI::App& app, Arguments& a) {
  auto* hook = app.add_subcommand("hook", "Claude Code hook of the kiv plug-in (JSON on stdin)");
  // The membership check runs during parsing, so run_hook_from_stdin is handed one of these five
  // words and no other.
  hook->add_option("event", a.hook_event, "busy, idle, end, start or tool")
      ->required()
      ->check(CLI::IsMember({"busy", "idle", "end", "start", "tool"}));
  hook->footer("Example: echo '{\"session_id\":\"s1\"}' | dorv hook idle");
}

void add_whoami(CLI::App& app, Arguments& a) {
  auto* whoami = app.add_subcommand("whoami", "Print this session's agent id");
  whoami->add_flag("--listen", a.whoami_listen, "Run the listener for that id");
  whoami->footer("Example: dorv whoami");
}

// Every sub-command by name, with the function that builds its parser, in
// the order --help lists them. A new sub-command is one more function and
// one more row.
struct Command {
  // Must equal the name the add function gives to add_subcommand. If they differ, typing the row's
  // name builds a parser that does not know that word, and the command is refused.
  std::string_view name;
  void (*add)(CLI::App&, Arguments&);
};
// A row makes a command parse, but dispatch needs a branch for it too. Without one the command
// falls through to the error that a command is required.
constexpr Command kCommands[] = {
    {"poll", add_poll},     {"send", add_send},       {"alarm", add_alarm},
    {"stop", add_stop},     {"agents", add_agents},   {"inbox", add_inbox},
    {"alarms", add_alarms}, {"release", add_release}, {"history", add_history},
    {"hook", add_hook},     {"whoami", add_whoami},
};

// Builds the parser of the sub-command that `first` (the first argument)
// names, and only that one: building all of them costs a one-shot command
// such as send more than its own work. Every parser when `first` names none
// (--help lists them all; an unknown word is refused as before).
void add_commands(CLI::App& app, Arguments& a, std::string_view first) {
  // For "dorv send bob hi" the first argument is send, so add_send alone runs and the other rows
  // are skipped.
  for (const Command& command : kCommands)
    if (command.name == first) {
      command.add(app, a);
      return;
    }
  // Reached with no argument at all, with a leading option such as --help, and with an unknown
  // word.
  for (const Command& command : kCommands) command.add(app, a);
}

// Returns the exit code so that a caller can report and leave in one statement, also from
// functions that return an optional code. The result of the write is dropped, as the code tells
// the failure anyway.
int usage_error(const std::string& text) {
  (void)platform::write_stderr("dorv: " + text + "\n");
  return kUsageError;
}

// A lone "-" stands for standard input, read to its end with nothing trimmed, so a closing newline
// stays in the text. Empty input gives an empty text, which is a message and not an error.
std::optional<std::string> read_body(const std::string& body) {
  if (body != "-") return body;
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) return std::nullopt;
  return text;
}

// 500 passes unchanged and without a note; 100000000 is reported and becomes 86400000. The value
// is lowered rather than refused, so the listener still starts.
std::chrono::milliseconds clamped_poll_interval(uint64_t ms) {
  if (ms > kMaxPollIntervalMs) {
    (void)platform::write_stderr("dorv: --poll-interval " + std::to_string(ms) +
                                 " is above one day; taking 86400000 ms\n");
    ms = kMaxPollIntervalMs;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// Capped here already, so that every accepted count is within the seconds'
// range.
std::chrono::seconds capped_pulse_after(uint64_t secs) {
  constexpr auto kLongest = static_cast<uint64_t>(kLongestPulseAfter.count());
  // The minimum is taken while both numbers are unsigned, before the cast. Cast first, a count
  // above the signed range would turn negative and slip under the cap.
  return std::chrono::seconds(static_cast<int64_t>(std::min(secs, kLongest)));
}

// Messages travel and are stored as UTF-8 text; other bytes would be refused
// by a listener or shown garbled, so they are refused here, before anything
// is stored or sent.
std::optional<int> refuse_non_utf8(const std::string& what, std::string_view text) {
  // As in check_id, nullopt means accepted, and a value is the exit code after the error has been
  // printed. Callers test whether there is a value, not what it is.
  if (is_valid_utf8(text)) return std::nullopt;
  return usage_error(what + " is not valid UTF-8");
}

std::optional<int> check_id(const std::string& id) {
  if (auto valid = check_agent_id(id); !valid) return usage_error(valid.error().message);
  return std::nullopt;
}

// Settles which word is the message, then the sender, then the body. Standard input is read late,
// so a wrong call is refused without waiting for input. The recipient text goes to run_send as
// typed, since it may be a list such as bob,carol.
int dispatch_send(Arguments& a) {
  if (a.send.all) {
    // The one word given is the message.
    if (a.send_body_given) return usage_error("send --all takes the message alone, no recipient");
    // The recipient slot fills first, so if it is empty no word was given. An empty text in quotes
    // counts as given and is sent on as the message.
    if (!a.send_recipient_given) return usage_error("send --all needs a message");
    // Moves the word to where the rest of the function expects the message and leaves the
    // recipient empty. For send --all "deploy done" the body becomes "deploy done" and
    // recipient_id becomes "".
    a.send.body = std::exchange(a.send.recipient_id, "");
  } else if (!a.send_body_given) {
    // One test covers both missing words: "dorv send bob" fills the recipient alone, and "dorv
    // send" fills neither.
    return usage_error("send needs a recipient (an id, several as a,b,c, or --all) and a message");
  }
  // In a Claude Code session the sender is the session's agent unless named.
  if (a.send.sender_id.empty() && current_session()) {
    // An id that cannot be settled ends the command here, so the message does not go out without
    // the reply address the session should give it.
    auto me = session_agent_id(current_session(), find_home());
    if (!me) return usage_error("KIV_AGENT: " + me.error().message);
    a.send.sender_id = *me;
  }
  // Covers a sender named with --from as well as one taken from the session. An empty sender is
  // let through: outside a session --from may be left out.
  if (!a.send.sender_id.empty())
    if (auto refused = check_id(a.send.sender_id)) return *refused;
  auto body = read_body(a.send.body);
  if (!body) return usage_error("cannot read the message from standard input");
  // Checks the text that was read, not the "-" on the command line, so piped input is held to the
  // same rule as a typed message.
  if (auto refused = refuse_non_utf8("the message", *body)) return *refused;
  a.send.body = *body;
  return run_send(a.send);
}

int dispatch_alarm(Arguments& a) {
  if (auto refused = check_id(a.alarm.agent_id)) return *refused;
  // Cancelling is handled before the checks for a time and a message, as it needs neither. The
  // parser has already refused --cancel together with --at, --in or --every.
  if (a.alarm_cancel) {
    if (a.alarm_message_given) return usage_error("alarm --cancel takes no message");
    return run_cancel_alarms(a.alarm.agent_id, *a.alarm_cancel);
  }
  if (!a.alarm_at && !a.alarm_in && !a.alarm_every)
    return usage_error("alarm needs --at, --in, --every or --cancel");
  if (!a.alarm_message_given) return usage_error("alarm needs a message");
  if (auto refused = refuse_non_utf8("the alarm's message", a.alarm.message)) return *refused;
  // Parsed apart from the first time, because a period may stand alone or go with --at or --in.
  // Alone, it leaves at_epoch and in_secs unset when run_alarm is called.
  if (a.alarm_every) {
    auto period = parse_period(*a.alarm_every);
    if (!period) return usage_error(period.error().message);
    a.alarm.every = *period;
  }
  // The parser lets at most one of --at and --in through, so the else drops nothing the user
  // typed.
  if (a.alarm_at) {
    // The present time is passed in because a form such as 09:00 means the next such local time,
    // which depends on when it is asked.
    auto epoch = parse_alarm_time(*a.alarm_at, unix_time_secs());
    if (!epoch) return usage_error(epoch.error().message);
    a.alarm.at_epoch = *epoch;
  } else if (a.alarm_in) {
    auto delay = parse_delay(*a.alarm_in);
    if (!delay) return usage_error(delay.error().message);
    a.alarm.in_secs = *delay;
  }
  return run_alarm(a.alarm);
}

// Runs before run_poll, so limits that are not accepted end the command with a usage error instead
// of starting a listener.
std::optional<int> set_limits(Arguments& a) {
  auto limits = limit_settings(a.flood_limit, a.loop_limit);
  if (!limits) return usage_error(limits.error().message);
  a.poll.limits = *limits;
  return std::nullopt;
}

// Takes whatever is not release to be history, so dispatch must send it these two commands and no
// others.
int dispatch_limits(Arguments& a) {
  if (a.command == "release") {
    if (auto refused = check_id(a.target_id)) return *refused;
    if (a.release_from)
      if (auto refused = check_id(*a.release_from)) return *refused;
    // An empty release_from is passed on as it is and stands for all senders.
    return run_release(a.target_id, a.release_from, unix_time_secs());
  }
  if (auto refused = check_id(a.history.agent_id)) return *refused;
  if (a.history.with)
    if (auto refused = check_id(*a.history.with)) return *refused;
  if (a.history_since) {
    auto delay = parse_delay(*a.history_since);
    if (!delay) return usage_error("--since: " + delay.error().message);
    a.history.since_secs = *delay;
  }
  // Capped before the cast, since a count above INT64_MAX would become negative. 0 passes
  // unchanged and keeps its meaning of no limit.
  a.history.limit = static_cast<int64_t>(std::min<uint64_t>(a.history_limit, INT64_MAX));
  return run_history(a.history, unix_time_secs());
}

// Compares the parsed name with each command in turn. Ids are checked before the run_ function
// gets them, so a malformed one ends as a usage error.
int dispatch(Arguments& a) {
  const std::string& command = a.command;
  if (command == "poll") {
    if (auto refused = check_id(a.poll.agent_id)) return *refused;
    if (auto refused = set_limits(a)) return *refused;
    a.poll.poll_interval = clamped_poll_interval(a.poll_interval_ms);
    if (a.pulse_after_secs) a.poll.pulse_after = capped_pulse_after(*a.pulse_after_secs);
    return run_poll(a.poll);
  }
  if (command == "send") return dispatch_send(a);
  if (command == "alarm") return dispatch_alarm(a);
  if (command == "agents") return run_agents(a.json);
  // These three share target_id, so one check serves them all before the branches part.
  if (command == "stop" || command == "inbox" || command == "alarms") {
    if (auto refused = check_id(a.target_id)) return *refused;
    if (command == "stop") return run_stop(a.target_id);
    if (command == "inbox")
      return a.inbox_take ? run_inbox_take(a.target_id, a.json) : run_inbox(a.target_id, a.json);
    return run_alarms(a.target_id, a.json);
  }
  if (command == "release" || command == "history") return dispatch_limits(a);
  if (command == "hook") return run_hook_from_stdin(a.hook_event);
  if (command == "whoami") return run_whoami(a.whoami_listen);
  // The parser accepts a line without a sub-command, so a bare "dorv" arrives here with an empty
  // command and gets this list with the usage code.
  return usage_error(
      "a command is required (poll, send, alarm, alarms, inbox, agents, stop, release, history, "
      "whoami, hook); "
      "see --help");
}

bool is_help_flag(std::string_view word) { return word == "--help" || word == "-h"; }

// The plain forms "dorv --help" and "dorv COMMAND --help" (and, before any
// parser is built, "dorv --version") are answered with the parser's own
// texts, but without the exception by which the parser reports them: in a static executable the
// first exception thrown costs milliseconds (the unwinder sorts every frame description of the
// program first). nullopt for every other command line, which the parser takes as before.
std::optional<int> answer_without_parsing(const CLI::App& app,
                                          const std::vector<std::string>& arguments) {
  // Needs the parsers of all sub-commands, so that the help lists them. add_commands has built
  // them, since a help flag names no command.
  if (arguments.size() == 2 && is_help_flag(arguments[1])) {
    (void)platform::write_stdout(app.help());
    return 0;
  }
  // The filter that accepts everything is needed because get_subcommands without one returns the
  // sub-commands that were parsed, and nothing has been parsed yet. An unknown word before the
  // flag matches none and is left to the parser.
  if (arguments.size() == 3 && is_help_flag(arguments[2]))
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
      if (command->get_name() == arguments[1]) {
        (void)platform::write_stdout(command->help(app.get_name()));
        return 0;
      }
  return std::nullopt;
}

// Parses the arguments into `a`; the exit code when the command ends here
// (help, version, a usage error), else nullopt. The parser is freed on
// return, so that a listener does not carry it for its life.
std::optional<int> parse_arguments(int argc, char** argv, Arguments& a) {
  CLI::App app{"dorv: the kiv agent listener and messenger", "dorv"};
  app.footer("Run dorv <command> --help for one command's options and an example.");
  app.set_version_flag("--version", std::string(version_text()));
  // Zero is allowed so that a missing command is reported by dispatch in its own words; a second
  // sub-command is refused by the parser.
  app.require_subcommand(0, 1);
  auto arguments = platform::utf8_arguments(argc, argv);
  // Answered before add_commands, so asking for the version builds no sub-command parser.
  if (arguments.size() == 2 && arguments[1] == "--version") {
    (void)platform::write_stdout(std::string(version_text()) + "\n");
    return 0;
  }
  // A view into arguments, which must stay unchanged while it is used. It is empty when the
  // program is called without arguments, and then matches no row.
  const std::string_view first = arguments.size() > 1 ? std::string_view(arguments[1]) : "";
  add_commands(app, a, first);
  if (auto answered = answer_without_parsing(app, arguments)) return *answered;
  // CLI11 takes the arguments after the program's name in reverse order.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  // The program's name comes last after the reversal, so it is the one removed: dorv send bob hi
  // becomes hi, bob, send. The test guards pop_back, which must not be called on an empty vector.
  if (!reversed.empty()) reversed.pop_back();
  // The help and version calls are kinds of ParseError in CLI11, so their handlers must stand
  // before the general one. Otherwise a request for help would end as a usage error.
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
  // Without a filter this gives the sub-commands found on the line, at most one here, so the loop
  // runs once or leaves the command empty.
  for (const CLI::App* chosen : app.get_subcommands()) a.command = chosen->get_name();
  // The pointer is null when the parser of send was not built, so it is tested first. count()
  // tells whether the word was on the line, even as an empty text.
  a.send_recipient_given = a.send_recipient && a.send_recipient->count() > 0;
  a.send_body_given = a.send_body && a.send_body->count() > 0;
  a.alarm_message_given = a.alarm_message && a.alarm_message->count() > 0;
  // The options belong to app, which is destroyed on return, so the pointers are cleared before
  // they would dangle. The three flags above carry what is still needed.
  a.send_recipient = a.send_body = a.alarm_message = nullptr;
  return std::nullopt;
}

}  // namespace

int run_cli(int argc, char** argv) {
  Arguments args;
  if (auto ended = parse_arguments(argc, argv, args)) return *ended;
  // A Stop is printed with its own text, while other exceptions are marked as unexpected; both end
  // with the fatal code. Catching them here turns a failure of a command into a message and an
  // exit code.
  try {
    return dispatch(args);
  } catch (const Stop& e) {
    (void)platform::write_stderr(std::string("dorv: ") + e.what() + "\n");
    return exit_code(ExitStatus::fatal);
  } catch (const std::exception& e) {
    (void)platform::write_stderr(std::string("dorv: unexpected failure: ") + e.what() + "\n");
    return exit_code(ExitStatus::fatal);
  }
}

}  // namespace kiv::dorv

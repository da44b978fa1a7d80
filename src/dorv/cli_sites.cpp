/*
 * Reaches other sites through the configured NATS broker: it runs, starts or queries the bridge,
 * sends messages to remote recipients and lists the agents other sites publish. Each entry point
 * first goes through config_or_say, which prints why there is no configuration, so the callers
 * only turn that into a usage error or nullopt. Agent listings share remote_agents, which fetches
 * and filters the published entries; both the combined listing and the choice of listening
 * recipients build on its result.
 */
#include "dorv/cli_sites.h"

#include <atomic>
#include <map>

#include "bridge/bridge_db.h"
#include "bridge/bridge_lock.h"
#include "bridge/bridge_run.h"
#include "bridge/bridge_status.h"
#include "bridge/nats_client.h"
#include "bridge/remote_send.h"
#include "bridge/site_config.h"
#include "bridge/subject_code.h"
#include "common/dorvery.h"
#include "common/wall_clock.h"
#include "dorv/exit_status.h"
#include "dorv/pulse_file.h"
#include "dorv/text_table.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/site_host.h"

namespace kiv::dorv {

namespace {

constexpr int kUsageError = exit_code(ExitStatus::usage);

// The configuration, or nullopt after saying why there is none.
std::optional<bridge::SiteConfig> config_or_say(const Home& home) {
  // The result has two layers: an error means the configuration could not be loaded, while a good
  // result holding an empty optional means that no broker is configured. Only past both checks may
  // it be dereferenced twice.
  auto config = bridge::load_site_config(home);
  if (!config) {
    say("dorv: " + config.error().message);
    return std::nullopt;
  }
  if (!*config) {
    say("dorv: no broker is configured: set KIV_NATS_URL (and KIV_NATS_CREDS) or \"url\" in " +
        bridge::sites_file_path(home).string());
    return std::nullopt;
  }
  return std::move(**config);
}

// Answers 0 when a bridge runs and 1 otherwise; a check that itself fails counts as not running.
// The stored status is optional, so each part taken from it has a fallback text.
int print_status(const Home& home, const bridge::SiteConfig& config) {
  auto runs = bridge::bridge_runs(home);
  auto status = bridge::read_bridge_status(home);
  // Stays "?" when the database cannot be opened or its rows counted, so the rest of the status is
  // still printed.
  std::string outbox = "?";
  if (auto db = bridge::open_bridge_db(home))
    if (auto n = bridge::outbox_length(*db)) outbox = std::to_string(*n);
  if (!runs || !*runs) {
    say("no bridge runs for the site " + config.site + " (broker " + bridge::urls_text(config) +
        "); outbox: " + outbox +
        (status && !status->last_error.empty() ? "; its last error: " + status->last_error : ""));
    return 1;
  }
  std::string pid = status && status->pid ? std::to_string(status->pid) : "?";
  std::string broker =
      status && !status->broker.empty() ? "connected to " + status->broker : "not connected";
  say("the bridge runs for the site " + config.site + " (pid " + pid + "), " + broker +
      "; outbox: " + outbox +
      "; last error: " + (status && !status->last_error.empty() ? status->last_error : "none"));
  return 0;
}

int start_detached_bridge(const Home& home, const bridge::SiteConfig& config) {
  if (auto runs = bridge::bridge_runs(home); runs && *runs) {
    say("a bridge already runs for the site " + config.site);
    return 0;
  }
  auto exe = platform::executable_path();
  if (!exe) {
    say("dorv: cannot tell where this dorv is, so no bridge was started");
    return 1;
  }
  // The child gets "bridge" without --detach, so it takes the foreground path of
  // run_bridge_command instead of detaching once more.
  auto pid = platform::start_detached(*exe, {"bridge"}, bridge::bridge_dir(home) / "bridge.log");
  if (!pid) {
    say("dorv: the bridge was not started: " + pid.error().message);
    return 1;
  }
  // A process id only shows that the process was started, not that it reached the broker, hence
  // the pointer to --status.
  say("started the bridge for the site " + config.site + " (pid " + std::to_string(*pid) +
      "); dorv bridge --status tells how it fares");
  return 0;
}

// Set by the interrupt handler and handed to run_bridge. It lives at namespace scope so that the
// handler needs no capture, and is atomic because the handler may interrupt or run beside the code
// that reads it.
std::atomic<bool> g_bridge_stop{false};

}  // namespace

// With both flags given, --status wins and nothing is started. The interrupt handler is installed
// only for the foreground run, before the bridge starts, so that an early interrupt is already
// recorded in the flag.
int run_bridge_command(const BridgeArgs& args) {
  const Home home = resolve_home();
  auto config = config_or_say(home);
  if (!config) return kUsageError;
  if (args.status) return print_status(home, *config);
  if (args.detach) return start_detached_bridge(home, *config);
  (void)platform::install_interrupt_handler([] { g_bridge_stop = true; });
  return bridge::run_bridge(home, *config, g_bridge_stop);
}

std::optional<std::string> configured_site(const Home& home) {
  auto config = config_or_say(home);
  if (!config) return std::nullopt;
  return config->site;
}

// Uses one sender for all recipients and goes on after a loss, so every address gets its outcome
// line. A queued message counts as success; an empty `to` gives true.
std::optional<bool> send_to_sites(const Home& home, const std::vector<bridge::Address>& to,
                                  const std::string& sender_id, const std::string& body,
                                  std::optional<int64_t> epoch) {
  auto config = config_or_say(home);
  if (!config) return std::nullopt;
  bridge::RemoteSender sender(home, *config);
  // The presence of an epoch alone makes the message an alarm; even an epoch of 0 does.
  const auto kind = epoch ? bridge::RemoteKind::alarm : bridge::RemoteKind::msg;
  bool all = true;
  for (const auto& address : to) {
    auto result = sender.send(address, kind, sender_id, body, epoch, unix_time_secs());
    switch (result.outcome) {
      case bridge::RemoteOutcome::stored:
        say("stored for " + address.text());
        break;
      case bridge::RemoteOutcome::queued:
        if (!result.why.empty()) say("dorv: the broker: " + result.why);
        say("queued for " + address.text());
        break;
      case bridge::RemoteOutcome::lost:
        say("dorv: the message to " + address.text() + " was lost: " + result.why);
        all = false;
        break;
    }
  }
  return all;
}

namespace {

// The site comes from the entry's key. The view is known to be a JSON object whose "id" is a
// string, which the users of remote_agents rely on.
struct RemoteAgent {
  std::string site;
  OrderedJson view;
};

// The agents the other sites' bridges publish, by site and id.
std::optional<std::vector<RemoteAgent>> remote_agents(const bridge::SiteConfig& config) {
  bridge::NatsSettings settings{config.urls, config.creds, config.ca, bridge::kSenderConnectWait,
                                false,       "kiv-agents"};
  auto link = bridge::NatsLink::connect(settings);
  if (!link) {
    say("dorv: cannot reach the broker: " + link.error().message);
    return std::nullopt;
  }
  auto entries = link->agents();
  if (!entries) {
    say("dorv: " + entries.error().message);
    return std::nullopt;
  }
  std::vector<RemoteAgent> out;
  for (const auto& [key, value] : *entries) {
    auto parsed = bridge::parse_agent_key(key);
    // This site's own entries are skipped: run_agents_with_sites takes them from its local list,
    // and they would otherwise appear twice.
    if (!parsed || parsed->first == config.site) continue;
    // The last argument turns parse exceptions off: malformed text yields a discarded value, which
    // is no object, so a bad entry is dropped without losing the others.
    auto view = OrderedJson::parse(value, nullptr, false);
    if (!view.is_object()) continue;
    view["id"] = parsed->second;  // the key, not the value, says who it is
    out.push_back({parsed->first, std::move(view)});
  }
  return out;
}

// Gives a string without its JSON quotes, null as "-", and any other type as JSON text, so that a
// number 3 or an unexpected array still fits in a table cell.
std::string text_of(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "-";
  return value.dump();
}

}  // namespace

// When the broker cannot be asked, the local agents are still printed and the exit status is 1, so
// a script can tell a partial list from a full one. Without a configuration nothing is listed.
int run_agents_with_sites(const Home& home, const OrderedJson& local, bool json, int64_t now) {
  auto config = config_or_say(home);
  if (!config) return kUsageError;
  auto remote = remote_agents(*config);
  OrderedJson all = OrderedJson::array();
  for (auto view : local) {
    view["site"] = config->site;
    all.push_back(std::move(view));
  }
  if (remote)
    for (auto& agent : *remote) {
      // Overwrites any "site" the published value carries, so the site, like the id, comes from
      // the key.
      agent.view["site"] = agent.site;
      all.push_back(std::move(agent.view));
    }
  if (json) {
    print_json(all);
  } else if (all.empty()) {
    say("no agent has a perch on any site yet");
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& v : all) {
      std::string alarm = "-";
      // The alarm cell is cut to 16 characters; a shorter text stays whole, and an alarm without a
      // "local" field shows "-".
      if (v.contains("next_alarm") && v["next_alarm"].is_object())
        alarm = text_of(v["next_alarm"].value("local", OrderedJson(nullptr))).substr(0, 16);
      rows.push_back({text_of(v.value("id", OrderedJson(nullptr))),
                      text_of(v.value("site", OrderedJson(nullptr))),
                      text_of(v.value("state", OrderedJson(nullptr))),
                      text_of(v.value("waiting", OrderedJson(nullptr))), alarm});
    }
    (void)platform::write_stdout(
        render_table({"AGENT", "SITE", "STATE", "WAITING", "NEXT ALARM"}, rows));
  }
  (void)now;
  return remote ? 0 : 1;
}

std::optional<std::vector<bridge::Address>> listening_remote_agents(const Home& home) {
  auto config = config_or_say(home);
  if (!config) return std::nullopt;
  auto remote = remote_agents(*config);
  if (!remote) return std::nullopt;
  std::vector<bridge::Address> out;
  for (const auto& agent : *remote) {
    // What another site published is read, never trusted to be well typed.
    const auto state = agent.view.find("state");
    if (state == agent.view.end() || !state->is_string()) continue;
    // A prefix match, so a state with further text after "listening" counts too.
    if (state->get<std::string>().starts_with("listening"))
      out.push_back({agent.view["id"].get<std::string>(), agent.site});
  }
  return out;
}

}  // namespace kiv::dorv

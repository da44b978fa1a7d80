// "dorv send": one message to one recipient, to several ("a,b,c") or to every
// agent with a live listener (--all), from one process.
#include "dorv/cli_send.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "bridge/remote_address.h"
#include "bridge/site_config.h"
#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/home_paths.h"
#include "common/registry.h"
#include "common/registry_reader.h"
#include "common/sender.h"
#include "dorv/cli_commands.h"
#include "dorv/cli_output.h"
#include "dorv/cli_sites.h"
#include "dorv/sites_handover.h"
#include "dorv/urgent_mark.h"

namespace kiv::dorv {

namespace {

constexpr int kUsageError = exit_code(ExitStatus::usage);

// Every registered agent whose listener process runs, the sender left out.
[[nodiscard]] Result<std::vector<std::string>> live_agents(const std::string& sender_id,
                                                           const Home& home) {
  KIV_TRY_ASSIGN(auto rows, list_agents(home));
  std::vector<std::string> ids;
  for (const auto& row : rows)
    if (row.id != sender_id && row.pid && process_alive(*row.pid) && check_agent_id(row.id))
      ids.push_back(row.id);
  return ids;
}

// One line per recipient; whether the message reached it or its spool.
bool deliver_to(const std::string& recipient, const SendArgs& a, const Home& home,
                RegistryReader* reader) {
  // Only a listener's start-up writes info.json: without one, nobody has
  // ever listened under this id, which is often a typing error.
  const bool never_listened = !entry_exists(info_path(perch_dir(home, recipient)));
  const DeliveryOutcome outcome =
      reader ? deliver_message_reporting(recipient, a.sender_id, a.body, *reader)
             : deliver_message_reporting(recipient, a.sender_id, a.body, home);
  switch (outcome) {
    case DeliveryOutcome::sent:
      say("sent to " + recipient + "'s listener");
      return true;
    case DeliveryOutcome::queued:
      say(never_listened ? "queued for " + recipient + ", which has never listened here"
                         : "queued in " + recipient + "'s spool");
      return true;
    case DeliveryOutcome::refused:
      say("dorv: refused: " + recipient + " is not a valid agent id; nothing was sent to it");
      return false;
    case DeliveryOutcome::lost:
      break;
  }
  say("dorv: the message to " + recipient + " was lost: even its spool write failed");
  return false;
}

// The ids of a comma-separated list, duplicates dropped; checked by
// sort_recipients.
[[nodiscard]] Result<std::vector<std::string>> split_recipients(const std::string& list) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  std::size_t start = 0;
  for (;;) {
    auto comma = list.find(',', start);
    std::string id = list.substr(start, comma == std::string::npos ? comma : comma - start);
    if (id.empty())
      return fail(Error::invalid_argument("an empty recipient in \"" + list +
                                          "\": separate agent ids with single commas"));
    if (seen.insert(id).second) ids.push_back(id);
    if (comma == std::string::npos) return ids;
    start = comma + 1;
  }
}

// The recipients of this site (plain ids, and "<id>@<this site>") and those
// of other sites.
struct Recipients {
  std::vector<std::string> local;
  std::vector<bridge::Address> remote;
};

// The site settings when an id holds an "@" (nullopt inside when none are
// configured); a send to plain ids never reads them.
[[nodiscard]] Result<std::optional<bridge::SiteConfig>> config_for(
    const std::vector<std::string>& ids, const Home& home) {
  for (const auto& id : ids)
    if (id.find('@') != std::string::npos) return bridge::load_site_config(home);
  return std::optional<bridge::SiteConfig>{};
}

// With no broker configured an "@" is part of a local id, as it always was;
// with one, "<id>@<site>" names an agent of that site.
[[nodiscard]] Result<Recipients> sort_recipients(const std::vector<std::string>& ids,
                                                 const std::optional<bridge::SiteConfig>& config) {
  Recipients r;
  for (const auto& id : ids) {
    if (!config) {
      KIV_TRY(check_agent_id(id));
      r.local.push_back(id);
      continue;
    }
    KIV_TRY_ASSIGN(auto address, bridge::parse_address(id));
    if (!address.site || *address.site == config->site)
      r.local.push_back(std::move(address.id));
    else
      r.remote.push_back(std::move(address));
  }
  return r;
}

// The recipients of a list, or the error to report as a usage error.
[[nodiscard]] Result<Recipients> recipients_of(const std::string& list, const Home& home) {
  KIV_TRY_ASSIGN(auto ids, split_recipients(list));
  KIV_TRY_ASSIGN(auto config, config_for(ids, home));
  return sort_recipients(ids, config);
}

// --all and --all-sites; nullopt (after saying why) with the exit code.
std::variant<Recipients, int> everyone(const SendArgs& a, const Home& home) {
  Recipients r;
  auto live = live_agents(a.sender_id, home);
  if (!live) {
    say("dorv: cannot read the registry: " + live.error().message);
    return 1;
  }
  r.local = std::move(*live);
  if (a.all_sites) {
    if (!configured_site(home)) return kUsageError;
    auto remote = listening_remote_agents(home);
    if (!remote) return 1;
    r.remote = std::move(*remote);
  }
  if (r.local.empty() && r.remote.empty()) {
    say("dorv: no agent listens" + (a.sender_id.empty() ? "" : " but " + a.sender_id) +
        ": the message was sent to nobody");
    return 1;
  }
  return r;
}

}  // namespace

bool send_needs_sites(const SendArgs& a) {
  const Home home = resolve_home();
  if (a.all_sites) return broker_configured(home);
  if (a.all) return false;
  auto recipients = recipients_of(a.recipient_id, home);
  return recipients && !recipients->remote.empty();
}

int run_send(const SendArgs& args) {
  SendArgs a = args;
  if (a.urgent) a.body = mark_urgent(a.body);
  const Home home = resolve_home();
  Recipients recipients;
  if (!a.all && !a.all_sites) {
    auto sorted = recipients_of(a.recipient_id, home);
    if (!sorted) {
      say("dorv: " + sorted.error().message);
      return kUsageError;
    }
    recipients = std::move(*sorted);
  }
  make_dorvery_dir(home);
  if (a.all || a.all_sites) {
    auto found = everyone(a, home);
    if (auto* code = std::get_if<int>(&found)) return *code;
    recipients = std::move(std::get<Recipients>(found));
  }
  // One recipient is looked up on a fresh connection; several share one
  // kept look-up.
  std::optional<RegistryReader> reader;
  if (recipients.local.size() > 1) reader.emplace(home);
  bool all_arrived = true;
  for (const auto& recipient : recipients.local)
    all_arrived = deliver_to(recipient, a, home, reader ? &*reader : nullptr) && all_arrived;
  if (!recipients.remote.empty()) {
    auto sent = send_to_sites(home, recipients.remote, a.sender_id, a.body, std::nullopt);
    all_arrived = sent.value_or(false) && all_arrived;
  }
  return all_arrived ? 0 : 1;
}

}  // namespace kiv::dorv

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
#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/home_paths.h"
#include "common/registry.h"
#include "common/sender.h"
#include "dorv/cli_commands.h"
#include "dorv/cli_output.h"
#include "dorv/cli_sites.h"

namespace kiv::dorv {

namespace {

constexpr int kUsageError = exit_code(ExitStatus::usage);

// Every registered agent whose listener process runs, the sender left out.
[[nodiscard]] Result<std::vector<std::string>> live_agents(const std::string& sender_id,
                                                           const std::filesystem::path& dorvery) {
  KIV_TRY_ASSIGN(auto rows, list_agents(dorvery));
  std::vector<std::string> ids;
  for (const auto& row : rows)
    if (row.id != sender_id && row.pid && process_alive(*row.pid) && check_agent_id(row.id))
      ids.push_back(row.id);
  return ids;
}

// One line per recipient; whether the message reached it or its spool.
bool deliver_to(const std::string& recipient, const SendArgs& a,
                const std::filesystem::path& dorvery) {
  // Only a listener's start-up writes info.json: without one, nobody has
  // ever listened under this id, which is often a typing error.
  const bool never_listened = !entry_exists(info_path(perch_dir(dorvery, recipient)));
  switch (deliver_message_reporting(recipient, a.sender_id, a.body, dorvery)) {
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

// The addresses of a comma-separated list, each checked, duplicates dropped.
[[nodiscard]] Result<std::vector<bridge::Address>> split_recipients(const std::string& list) {
  std::vector<bridge::Address> ids;
  std::set<std::string> seen;
  std::size_t start = 0;
  for (;;) {
    auto comma = list.find(',', start);
    std::string id = list.substr(start, comma == std::string::npos ? comma : comma - start);
    if (id.empty())
      return fail(Error::invalid_argument("an empty recipient in \"" + list +
                                          "\": separate agent ids with single commas"));
    KIV_TRY_ASSIGN(auto address, bridge::parse_address(id));
    if (seen.insert(id).second) ids.push_back(std::move(address));
    if (comma == std::string::npos) return ids;
    start = comma + 1;
  }
}

// The recipients of this site (plain ids, and "<id>@<this site>") and those
// of other sites; nullopt once said that no broker is configured.
struct Recipients {
  std::vector<std::string> local;
  std::vector<bridge::Address> remote;
};

std::optional<Recipients> sort_recipients(std::vector<bridge::Address> addresses,
                                          const Home& home) {
  Recipients r;
  std::optional<std::string> own_site;
  for (auto& address : addresses) {
    if (address.site && !own_site) {
      own_site = configured_site(home);
      if (!own_site) return std::nullopt;
    }
    if (!address.site || *address.site == *own_site)
      r.local.push_back(std::move(address.id));
    else
      r.remote.push_back(std::move(address));
  }
  return r;
}

// --all and --all-sites; nullopt (after saying why) with the exit code.
std::variant<Recipients, int> everyone(const SendArgs& a, const Home& home,
                                       const std::filesystem::path& dorvery) {
  Recipients r;
  auto live = live_agents(a.sender_id, dorvery);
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

int run_send(const SendArgs& a) {
  std::vector<bridge::Address> addresses;
  if (!a.all && !a.all_sites) {
    auto ids = split_recipients(a.recipient_id);
    if (!ids) {
      say("dorv: " + ids.error().message);
      return kUsageError;
    }
    addresses = std::move(*ids);
  }
  const Home home = resolve_home();
  const std::filesystem::path dorvery = make_dorvery_dir(home);
  Recipients recipients;
  if (a.all || a.all_sites) {
    auto found = everyone(a, home, dorvery);
    if (auto* code = std::get_if<int>(&found)) return *code;
    recipients = std::move(std::get<Recipients>(found));
  } else {
    auto sorted = sort_recipients(std::move(addresses), home);
    if (!sorted) return kUsageError;
    recipients = std::move(*sorted);
  }
  bool all_arrived = true;
  for (const auto& recipient : recipients.local)
    all_arrived = deliver_to(recipient, a, dorvery) && all_arrived;
  if (!recipients.remote.empty()) {
    auto sent = send_to_sites(home, recipients.remote, a.sender_id, a.body, std::nullopt);
    all_arrived = sent.value_or(false) && all_arrived;
  }
  return all_arrived ? 0 : 1;
}

}  // namespace kiv::dorv

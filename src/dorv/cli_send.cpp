// "dorv send": one message to one recipient, to several ("a,b,c") or to every
// agent with a live listener (--all), from one process.
#include "dorv/cli_send.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/home_paths.h"
#include "common/registry.h"
#include "common/registry_reader.h"
#include "common/sender.h"
#include "dorv/cli_commands.h"
#include "dorv/cli_output.h"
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

// The ids of a comma-separated list, each checked, duplicates dropped.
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
    KIV_TRY(check_agent_id(id));
    if (seen.insert(id).second) ids.push_back(id);
    if (comma == std::string::npos) return ids;
    start = comma + 1;
  }
}

}  // namespace

int run_send(const SendArgs& args) {
  SendArgs a = args;
  if (a.urgent) a.body = mark_urgent(a.body);
  std::vector<std::string> recipients;
  if (!a.all) {
    auto ids = split_recipients(a.recipient_id);
    if (!ids) {
      say("dorv: " + ids.error().message);
      return kUsageError;
    }
    recipients = std::move(*ids);
  }
  const Home home = resolve_home_and_dorvery();
  if (a.all) {
    auto live = live_agents(a.sender_id, home);
    if (!live) {
      say("dorv: cannot read the registry: " + live.error().message);
      return 1;
    }
    if (live->empty()) {
      say("dorv: no agent listens" + (a.sender_id.empty() ? "" : " but " + a.sender_id) +
          ": the message was sent to nobody");
      return 1;
    }
    recipients = std::move(*live);
  }
  // One recipient is looked up on a fresh connection; several share one
  // kept look-up.
  std::optional<RegistryReader> reader;
  if (recipients.size() > 1) reader.emplace(home);
  bool all_arrived = true;
  for (const auto& recipient : recipients)
    all_arrived = deliver_to(recipient, a, home, reader ? &*reader : nullptr) && all_arrived;
  return all_arrived ? 0 : 1;
}

}  // namespace kiv::dorv

// The sign-off scan of a loop turn: new drop files go to the agent's psyche
// companion as file_drop blocks, and a signoff drop ends the listener once
// its block is stored.
//
// The drop files are never changed or removed here; seen_drops keeps one
// listener from forwarding the same path twice.
#include "dorv/signoff.h"

#include <array>
#include <string>

#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/listener_socket.h"
#include "common/markers.h"
#include "common/sender.h"
#include "common/trace.h"
#include "dorv/event_text.h"
#include "platform/final_path.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kDropKinds{"commune", "signoff"};

constexpr std::string_view kCompanionSuffix = "-psyche";

// The block handed to the companion's listener or left in its spool: a
// companion that cannot be reached gets it in its spool. A stop raised on
// the way (a folder that cannot be made) counts as a block not stored.
DeliveryOutcome forward(std::string_view companion, std::string_view sender, std::string_view block,
                        const Home& home) {
  try {
    return deliver_message_reporting(companion, sender, block, home);
  } catch (...) {
    return DeliveryOutcome::lost;
  }
}

bool stored(DeliveryOutcome outcome) {
  return outcome == DeliveryOutcome::sent || outcome == DeliveryOutcome::queued;
}

}  // namespace

std::string psyche_companion_id(std::string_view agent_id) {
  std::string_view kept = whole_characters(agent_id, kMaxAgentIdBytes - kCompanionSuffix.size());
  return std::string(kept) + std::string(kCompanionSuffix);
}

std::vector<FileDrop> scan_signoff_files(const fs::path& working_dir, std::string_view agent_id) {
  fs::path folder = working_dir / ".claude";
  std::vector<FileDrop> drops;
  for (auto kind : kDropKinds) {
    std::string name = std::string(agent_id) + "-" + std::string(kind) + ".md";
    fs::path file = folder / platform::path_from_utf8(name);
    if (!entry_exists(file)) continue;
    auto resolved = platform::final_path(file);
    drops.push_back({std::string(kind), normalize_path(resolved ? *resolved : file)});
  }
  return drops;
}

std::vector<FileDrop> filter_new_drops(std::set<std::string>& seen,
                                       const std::vector<FileDrop>& drops) {
  std::vector<FileDrop> fresh;
  for (const auto& drop : drops)
    if (seen.insert(drop.path).second) fresh.push_back(drop);
  return fresh;
}

StepResult signoff_step(ListenerState& state, platform::MonoInstant now) {
  if (!state.working_dir) return kGoOn;
  // A drop is a new entry of the folder, which gives the folder a new time:
  // while the time stays, the scan's two look-ups are spared. A drop reached
  // through a link whose target appears later is seen by the periodic look.
  if (!state.drop_folder.changed(*state.working_dir / ".claude", now)) return kGoOn;
  auto fresh = filter_new_drops(state.seen_drops,
                                scan_signoff_files(*state.working_dir, state.options.agent_id));
  const std::string& id = state.options.agent_id;
  const std::string companion = psyche_companion_id(id);
  for (auto drop = fresh.begin(); drop != fresh.end(); ++drop) {
    auto outcome =
        forward(companion, id, file_drop_event(drop->kind, drop->path, id), state.options.home);
    if (!stored(outcome)) {
      // Nothing is lost and nothing is said to be done: this drop and the
      // ones after it count as unseen, so a later look forwards them again
      // in their order, and a signoff ends the listener only once its block
      // is stored.
      for (auto unsent = drop; unsent != fresh.end(); ++unsent)
        state.seen_drops.erase(unsent->path);
      print_warning("DROP_UNSENT:" + id + " the " + drop->kind + " block for " + companion +
                    " was neither delivered nor spooled (" +
                    std::string(delivery_outcome_name(outcome)) + "); it is sent again later");
      return kGoOn;
    }
    if (drop->kind == "signoff") return ListenerEnd{EndReason::signed_off};
  }
  return kGoOn;
}

}  // namespace kiv::dorv

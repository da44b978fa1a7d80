// The request goes to the listener as a file in the perch, which it reads at
// its next idle turn while it holds anything; the loop limit's lift is a file
// both listeners of the pair read. Nothing is delivered here.
#include "dorv/cli_release.h"

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/spool_inbox.h"
#include "dorv/cli_output.h"
#include "dorv/delivery_gate.h"
#include "dorv/release_requests.h"
#include "dorv/time_text.h"

namespace kiv::dorv {

namespace {

int64_t held_from(const std::string& agent_id, const std::optional<std::string>& from,
                  const Home& home) {
  auto rows = read_inbox(agent_id, home);
  if (!rows) return 0;
  int64_t held = 0;
  for (const auto& row : *rows)
    if (row.held && (!from || row.from_id == *from)) ++held;
  return held;
}

}  // namespace

int run_release(const std::string& agent_id, const std::optional<std::string>& from, int64_t now) {
  const auto home = resolve_home_and_dorvery();
  const auto perch = perch_dir(home, agent_id);
  if (!entry_exists(perch)) {
    say("dorv: " + agent_id + " has no perch: no listener ran for it and nothing was sent to it");
    return 1;
  }
  const std::string who = from ? *from : std::string("*");
  const int64_t until = now + kLoopWindowSecs;
  if (auto asked = request_release(perch, who); !asked) {
    say("dorv: the release was not asked for: " + asked.error().message);
    return 1;
  }
  if (auto lifted = lift_loop_limit(perch, who, until, now); !lifted) {
    say("dorv: the loop limit was not lifted: " + lifted.error().message);
    return 1;
  }
  // The other side of the pair lets go of what it holds from this agent too.
  if (from)
    if (auto other = perch_dir(home, *from); entry_exists(other))
      (void)request_release(other, agent_id);
  const int64_t held = held_from(agent_id, from, home);
  const std::string whose = from ? " from " + *from : std::string();
  say("asked " + agent_id + "'s listener to deliver " + std::to_string(held) + " held message" +
      (held == 1 ? "" : "s") + whose + " now");
  const std::string pair = from ? agent_id + " and " + *from : "every agent and " + agent_id;
  say("the loop limit between " + pair + " is lifted until " +
      local_clock_text(until).value_or(std::to_string(until)));
  return 0;
}

}  // namespace kiv::dorv

// The listener that the benchmark measures: the engine's run_listener for one
// agent, with the spool keep-alive chosen on the command line (dorv itself
// does not offer that switch).
//
//   bench_listener AGENT POLL_MS keepalive|no-keepalive [no-history]
//
// The flood limit is off (the benchmark's senders flood on purpose), the
// loop limit as by default;
// no-history also leaves the delivery history unrecorded, so that a figure
// can show what recording costs.
//
// KIV_HOME comes from the environment. EVENT blocks go to standard output as
// from dorv. Exit codes: the listener's own, 2 usage, 3 stopped.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/dorvery.h"
#include "dorv/poll.h"
#include "platform/console.h"
#include "platform/process.h"

namespace {

std::optional<uint64_t> parse_ms(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  if (argc != 4 && argc != 5) return 2;
  auto poll_ms = parse_ms(argv[2]);
  std::string_view keep = argv[3];
  if (!poll_ms || (keep != "keepalive" && keep != "no-keepalive")) return 2;
  if (argc == 5 && std::string_view(argv[4]) != "no-history") return 2;
  kiv::dorv::ListenerOptions options;
  options.agent_id = argv[1];
  options.poll_interval = std::chrono::milliseconds(*poll_ms);
  options.spool_keepalive = keep == "keepalive";
  options.limits = {0, kiv::dorv::kDefaultLoopLimit, kiv::dorv::kFloodWindowSecs};
  options.record_history = argc != 5;
  try {
    options.home = kiv::resolve_home();
    options.plugin_list = kiv::claude_plugin_list();
    return kiv::dorv::run_listener(options);
  } catch (const kiv::Stop& e) {
    (void)kiv::platform::write_stderr(std::string("bench_listener: ") + e.what() + "\n");
    return 3;
  }
  return 0;
}

// The figures of the benchmark. Each runs its processes, adds its rows to the
// report and ends every child it started; an error means the benchmark itself
// broke (a child that would not start, a lost or duplicated message) and ends
// the run.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "children.h"
#include "report.h"
#include "stats.h"

namespace kiv::bench {

// Counts and durations; --quick shrinks them.
struct BenchConfig {
  bool quick = false;
  bool peers = false;
  long live_messages = 1000, live_warmup = 20;
  long cli_runs = 200;
  long spool_messages = 1000, spool_rounds = 2;
  long senders = 8, per_sender = 500, throughput_rounds = 5;
  long settle_seconds = 4;                 // after a listener's start, before figure 4 measures it
  long alarms = 60, alarm_listeners = 10;  // alarms per listener
  long idle_seconds = 30;
  long agents = 100, agent_rounds = 2;
  long single_starts = 20;  // figure 7's starts of one listener
  long micro_repetitions = 10;
  double micro_min_seconds = 0.2;
  int poll_ms = 500;  // the listener's default poll interval
};
BenchConfig make_config(bool quick, bool peers);

// Per-item times of the in-process loops, by benchmark name, one sample per
// repetition.
using MicroResults = std::map<std::string, Samples>;

struct BenchContext {
  Spawner& spawner;
  const BenchConfig& config;
  Report& report;
  MicroResults micro;
  // Figure 1's results, which figures 5 and 8 quote. Index: keep-alive on.
  Samples live[2];
  Samples live_floor;
};

Result<> run_micro(BenchContext& ctx);               // the in-process loops
Result<> figure_live(BenchContext& ctx);             // 1, and 8 with --peers
Result<> figure_cli_send(BenchContext& ctx);         // 2
Result<> figure_spooled(BenchContext& ctx);          // 3
Result<> figure_throughput(BenchContext& ctx);       // 4
Result<> figure_alarms_and_idle(BenchContext& ctx);  // 5 and 6, side by side
Result<> figure_many_agents(BenchContext& ctx);      // 7
Result<> figure_hook_tool(BenchContext& ctx);        // 9
Result<> figure_sites(BenchContext& ctx);            // 10, across sites
void add_micro_rows(BenchContext& ctx);              // the in-process rows
Result<> add_cold_lookup_rows(BenchContext& ctx);    // 7's look-up in a fresh process

// Figure 8's processes: redis-server, a subscriber that writes each message
// as a line, and a publisher driven like bench_sender.
// The subscriber writes only payloads of its own fixed length (tag "redis").
struct RedisPeer {
  platform::ChildProcess server, subscriber, publisher;
  std::string port;
};
inline constexpr const char* kRedisChannel = "kiv-bench";
Result<RedisPeer> start_redis_peer(BenchContext& ctx);
void stop_redis_peer(RedisPeer& peer);
void add_peer_rows(BenchContext& ctx, const Samples& redis);

inline constexpr const char* kFloorServerName =
    "floor_server: one process polls a loopback socket, accepts, reads one frame, writes one "
    "line; sent by bench_sender raw";

// "keep-alive off" / "keep-alive on".
inline std::string keepalive_name(bool on) { return on ? "keep-alive on" : "keep-alive off"; }

// The per-item samples of one micro benchmark; an error names a missing one.
Result<Samples> micro_samples(const BenchContext& ctx, const std::string& name);

}  // namespace kiv::bench

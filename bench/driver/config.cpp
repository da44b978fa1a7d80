#include "figures.h"

namespace kiv::bench {

BenchConfig make_config(bool quick, bool peers) {
  BenchConfig c;
  c.quick = quick;
  c.peers = peers;
  if (!quick) return c;
  // Enough of everything to prove that each figure still works.
  c.live_messages = 100;
  c.live_warmup = 5;
  c.cli_runs = 20;
  c.spool_messages = 100;
  c.spool_rounds = 1;
  c.per_sender = 50;
  c.throughput_rounds = 3;
  c.settle_seconds = 1;
  c.alarms = 4;
  c.alarm_listeners = 2;
  c.idle_seconds = 6;
  c.agents = 20;
  c.agent_rounds = 1;
  c.single_starts = 3;
  c.micro_repetitions = 3;
  c.micro_min_seconds = 0.02;
  return c;
}

}  // namespace kiv::bench

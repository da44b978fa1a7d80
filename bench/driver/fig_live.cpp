// Figure 1: one live message from a sender process to an idle listener, until
// its EVENT line has been read from the listener's standard output; beside the
// bare loop of floor_server, driven the same way. With --peers, figure 8's
// Redis pair takes its turn in the same loop. The pairs are served in turn,
// one message each, so that the machine's state (its load, the size of its TCP
// table) weighs on all of them alike.
#include "figures.h"
#include "one_by_one.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;

struct Running {
  platform::ChildProcess receiver, sender;
};

Result<Running> start_floor(BenchContext& ctx) {
  auto home = ctx.spawner.new_home("live-floor");
  auto server = ctx.spawner.start(home, "floor_server", {std::to_string(ctx.config.poll_ms)});
  if (!server) return fail(server.error());
  auto listening = server->read_stdout_line(10s);
  if (!listening || !listening->starts_with("listening "))
    return fail(Error::io("floor_server did not start: " + server->stderr_so_far()));
  auto sender = ctx.spawner.start(home, "bench_sender",
                                  {"raw", listening->substr(10), "bench-sender", "floor"}, true);
  if (!sender) return fail(sender.error());
  return Running{std::move(*server), std::move(*sender)};
}

Result<Running> start_system(BenchContext& ctx, bool keepalive, bool history = true) {
  auto home = ctx.spawner.new_home(!history    ? "live-kept-no-history"
                                   : keepalive ? "live-kept"
                                               : "live");
  auto listener =
      start_listener(ctx.spawner, home, "target", keepalive, ctx.config.poll_ms, history);
  if (!listener) return fail(listener.error());
  auto sender = ctx.spawner.start(home, "bench_sender",
                                  {"agent", "target", "bench-sender",
                                   !history    ? "nohist"
                                   : keepalive ? "kept"
                                               : "live"},
                                  true);
  if (!sender) return fail(sender.error());
  return Running{std::move(*listener), std::move(*sender)};
}

void add_rows(BenchContext& ctx, bool keepalive, const Samples& system, const Samples& floor) {
  for (double p : {50.0, 99.0})
    ctx.report.add({"1", "Live message latency", keepalive_name(keepalive), p == 50 ? "p50" : "p99",
                    Unit::nanoseconds, system.percentile(p), floor.percentile(p), kFloorServerName,
                    "", static_cast<long>(system.size())});
}

// The same pair with the delivery history left unrecorded: beside the
// keep-alive row, what recording each delivery costs.
void add_history_rows(BenchContext& ctx, const Samples& system, const Samples& floor) {
  for (double p : {50.0, 99.0})
    ctx.report.add({"1", "Live message latency", "keep-alive on, history off",
                    p == 50 ? "p50" : "p99", Unit::nanoseconds, system.percentile(p),
                    floor.percentile(p), kFloorServerName, "", static_cast<long>(system.size())});
}

}  // namespace

Result<> figure_live(BenchContext& ctx) {
  std::vector<Running> running;
  for (int which = 0; which < 4; ++which) {
    auto started = which == 0 ? start_floor(ctx) : start_system(ctx, which >= 2, which != 3);
    if (!started) return fail(started.error());
    running.push_back(std::move(*started));
  }
  std::optional<RedisPeer> redis;
  if (ctx.config.peers) {
    auto peer = start_redis_peer(ctx);
    if (!peer) return fail(peer.error());
    redis.emplace(std::move(*peer));
  }
  std::vector<MessagePair> pairs;
  const char* tags[] = {"floor", "live", "kept", "nohist"};
  for (int i = 0; i < 4; ++i) pairs.push_back({&running[i].sender, &running[i].receiver, tags[i]});
  if (redis) pairs.push_back({&redis->publisher, &redis->subscriber, "redis"});
  auto samples = time_in_turn(pairs, ctx.config.live_messages, ctx.config.live_warmup);
  for (auto& r : running) {
    end_child(r.sender);
    end_child(r.receiver);
  }
  if (redis) stop_redis_peer(*redis);
  if (!samples) return fail(samples.error());
  ctx.live_floor = (*samples)[0];
  for (bool keepalive : {false, true}) {
    ctx.live[keepalive] = (*samples)[keepalive ? 2 : 1];
    add_rows(ctx, keepalive, ctx.live[keepalive], ctx.live_floor);
  }
  add_history_rows(ctx, (*samples)[3], ctx.live_floor);
  if (redis) add_peer_rows(ctx, (*samples)[4]);
  return {};
}

}  // namespace kiv::bench

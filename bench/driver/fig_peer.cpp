// Figure 8 (--peers): the same one-message latency through Redis publish and
// subscribe, with Debian's redis-server started on 127.0.0.1 for the run and
// stopped after it. Figure 1 runs the pair in its own loop; this file starts
// and stops it and writes its rows.
#include <filesystem>
#include <thread>

#include "figures.h"
#include "platform/socket.h"
#include "server_port.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Result<fs::path> find_redis() {
  for (const char* candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
    if (fs::exists(candidate)) return fs::path(candidate);
  return fail(Error::not_found("redis-server is not installed (./dev bench --peers installs it)"));
}

// A port that was free a moment ago: the system picks it for a socket that
// is closed again at once.
}  // namespace

Result<RedisPeer> start_redis_peer(BenchContext& ctx) {
  auto exe = find_redis();
  if (!exe) return fail(exe.error());
  auto port = free_port();
  if (!port) return fail(port.error());
  auto home = ctx.spawner.new_home("redis");
  auto server = ctx.spawner.start_path(home, *exe,
                                       {"--port", *port, "--bind", "127.0.0.1", "--save", "",
                                        "--appendonly", "no", "--dir", home.dir().string()});
  if (!server) return fail(server.error());
  KIV_TRY(wait_accepting(*port, "redis-server"));
  auto subscriber =
      ctx.spawner.start(home, "redis_peer", {"subscribe", *port, kRedisChannel, "redis"});
  if (!subscriber) return fail(subscriber.error());
  if (subscriber->read_stdout_line(10s) != "subscribed")
    return fail(Error::io("redis_peer could not subscribe: " + subscriber->stderr_so_far()));
  auto publisher =
      ctx.spawner.start(home, "redis_peer", {"publish", *port, kRedisChannel, "redis"}, true);
  if (!publisher) return fail(publisher.error());
  return RedisPeer{std::move(*server), std::move(*subscriber), std::move(*publisher), *port};
}

void stop_redis_peer(RedisPeer& peer) {
  end_child(peer.publisher);
  end_child(peer.subscriber);
  end_child(peer.server);  // an interrupt makes redis-server shut down
}

void add_peer_rows(BenchContext& ctx, const Samples& redis) {
  long n = static_cast<long>(redis.size());
  for (double p : {50.0, 99.0})
    ctx.report.add({"8", "Redis pub/sub latency (peer, kept connections)", "",
                    p == 50 ? "p50" : "p99", Unit::nanoseconds, redis.percentile(p),
                    ctx.live_floor.percentile(p), kFloorServerName, "", n});
  for (bool keepalive : {false, true}) {
    const Samples& live = ctx.live[keepalive];
    for (double p : {50.0, 99.0}) {
      std::string goal;
      if (p == 50) goal = goal_text("≤ 1.5× Redis", live.median() <= 1.5 * redis.median());
      ctx.report.add({"8", "Live message latency against Redis pub/sub", keepalive_name(keepalive),
                      p == 50 ? "p50" : "p99", Unit::nanoseconds, live.percentile(p),
                      redis.percentile(p),
                      "Redis pub/sub: PUBLISH on a kept connection to a SUBSCRIBE on another, "
                      "redis_peer writes one line",
                      goal, static_cast<long>(live.size())});
    }
  }
}

}  // namespace kiv::bench

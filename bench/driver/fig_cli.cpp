// Figure 2: `dorv send` started as a process until its message's EVENT line
// arrives; beside the start of a trivial static executable until its exit,
// and beside floor_send, the conforming floor (the same look-up, frame and
// wait for the close with the C library and SQLite alone), timed the same
// way. The three take turns run by run.
// Both are started with a plain posix_spawn (see plain_spawn.h), so that the
// floor does not carry the bench's pipes and reader threads.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "figures.h"
#include "message_stamp.h"
#include "plain_spawn.h"
#include "proc_stats.h"
#include "start_timing.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;

constexpr const char* kFloorTrivial =
    "floor_trivial: a static executable that returns at once, started with posix_spawn until "
    "waitpid returns";

constexpr const char* kFloorSend =
    "floor_send: a static program that looks the recipient up read-only with the SQLite C API, "
    "connects, writes the frame and waits for the close; started with posix_spawn until its "
    "EVENT line";

// Starts `command` and times it until the EVENT line of message `n` (body
// "id=cli-N") has been read from the listener; the command must then end
// with 0, and `check` must accept its standard error.
Result<double> until_event(const BenchHome& home, platform::ChildProcess& listener,
                           PlainCommand& command, long n,
                           const std::function<Result<>(const std::string&)>& check) {
  (void)wait_until_polling(listener.pid(), 2s);
  (void)home;
  int64_t before = mono_ns();
  auto pid = command.spawn();
  if (!pid) return fail(pid.error());
  for (;;) {
    auto line = read_line_containing(listener, "id=cli-", 10s);
    if (!line) return fail(line.error());
    auto stamp = parse_stamp(*line);
    if (!stamp || stamp->number != n) continue;
    int64_t after = mono_ns();
    auto code = PlainCommand::wait(*pid);
    if (!code) return fail(code.error());
    if (*code != 0) return fail(Error::io("the sender failed: " + command.stderr_text()));
    KIV_TRY(check(command.stderr_text()));
    return static_cast<double>(after - before);
  }
}

Result<double> send_once(BenchContext& ctx, const BenchHome& home, platform::ChildProcess& listener,
                         long n) {
  PlainCommand send(ctx.spawner.program("dorv"),
                    {"send", "target", "--from", "bench-cli", "id=cli-" + std::to_string(n)}, home,
                    home.dir() / "send.stderr");
  return until_event(home, listener, send, n, [](const std::string& err) -> Result<> {
    if (err.find("sent to") == std::string::npos)
      return fail(Error::invalid_data("dorv send did not go straight: " + err));
    return {};
  });
}

// Message numbers of the floor_send runs, apart from those of dorv send.
constexpr long kFloorSendBase = 1000000;

Result<double> floor_send_once(BenchContext& ctx, const BenchHome& home,
                               platform::ChildProcess& listener, long n) {
  PlainCommand send(ctx.spawner.program("floor_send"),
                    {(home.dorvery() / ".registry").string(), "target", "bench-cli",
                     "id=cli-" + std::to_string(kFloorSendBase + n)},
                    home, home.dir() / "floor_send.stderr");
  return until_event(home, listener, send, kFloorSendBase + n,
                     [](const std::string&) -> Result<> { return {}; });
}

// Message numbers of the redis-cli runs.
constexpr long kRedisCliBase = 2000000;

constexpr const char* kRedisCli =
    "redis-cli PUBLISH: Debian's redis-cli started with posix_spawn until a SUBSCRIBE on a kept "
    "connection (redis_peer) has written the message's line";

// With --peers: the same message published by `redis-cli`, a process that
// connects to redis-server, publishes and ends, timed like the send until the
// subscriber has written the message's line; redis-cli must end with 0.
Result<double> redis_cli_once(const BenchHome& home, RedisPeer& redis, long n) {
  char payload[64];
  std::snprintf(payload, sizeof payload, "id=redis-%09ld t=%020d", kRedisCliBase + n, 0);
  PlainCommand publish("/usr/bin/redis-cli", {"-p", redis.port, "PUBLISH", kRedisChannel, payload},
                       home, home.dir() / "redis-cli.stderr");
  int64_t before = mono_ns();
  auto pid = publish.spawn();
  if (!pid) return fail(pid.error());
  for (;;) {
    auto line = redis.subscriber.read_stdout_line(10s);
    if (!line) return fail(Error::timed_out("the Redis subscriber wrote no line for redis-cli"));
    if (*line != payload) continue;
    int64_t after = mono_ns();
    auto code = PlainCommand::wait(*pid);
    if (!code) return fail(code.error());
    if (*code != 0) return fail(Error::io("redis-cli failed: " + publish.stderr_text()));
    return static_cast<double>(after - before);
  }
}

void add_redis_cli_rows(BenchContext& ctx, const Samples& send, const Samples& redis_cli) {
  for (double p : {50.0, 99.0}) {
    std::string goal;
    if (p == 50) goal = goal_text("ahead of redis-cli", send.median() < redis_cli.median());
    ctx.report.add({"2", "Command-line send against `redis-cli PUBLISH` (peer)", "",
                    p == 50 ? "p50" : "p99", Unit::nanoseconds, send.percentile(p),
                    redis_cli.percentile(p), kRedisCli, goal, static_cast<long>(send.size())});
  }
}

}  // namespace

Result<> figure_cli_send(BenchContext& ctx) {
  auto home = ctx.spawner.new_home("cli");
  auto listener = start_listener(ctx.spawner, home, "target", false, ctx.config.poll_ms);
  if (!listener) return fail(listener.error());
  PlainCommand trivial(ctx.spawner.program("floor_trivial"), {}, home,
                       home.dir() / "trivial.stderr");
  std::optional<RedisPeer> redis;
  if (ctx.config.peers) {
    auto started = start_redis_peer(ctx);
    if (!started) return fail(started.error());
    redis.emplace(std::move(*started));
  }
  Samples conforming, redis_cli;
  auto samples = time_in_turn_with_floor(
      ctx.config.cli_runs, [&] { return time_start_to_exit(trivial, "floor_trivial"); },
      [&](long n) -> Result<double> {
        auto floor = floor_send_once(ctx, home, *listener, n);
        if (!floor) return fail(floor.error());
        if (n >= 3) conforming.add(*floor);
        if (redis) {
          auto peer = redis_cli_once(home, *redis, n);
          if (!peer) return fail(peer.error());
          if (n >= 3) redis_cli.add(*peer);
        }
        return send_once(ctx, home, *listener, n);
      });
  end_child(*listener);
  if (redis) stop_redis_peer(*redis);
  if (!samples) return fail(samples.error());
  if (redis) add_redis_cli_rows(ctx, samples->system, redis_cli);
  add_start_rows(ctx, "2", "Command-line send (`dorv send` to EVENT line)", *samples, kFloorTrivial,
                 2.2);
  add_start_rows(ctx, "2", "Conforming floor of the send (`floor_send` to EVENT line)",
                 InTurn{conforming, samples->floor}, kFloorTrivial, 0);
  add_start_rows(ctx, "2", "Command-line send against its conforming floor",
                 InTurn{samples->system, conforming}, kFloorSend, 0);
  return {};
}

}  // namespace kiv::bench

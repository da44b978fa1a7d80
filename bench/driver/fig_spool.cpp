// Figure 3: messages sent while the listener is busy are spooled one by one;
// when idle-ready is restored, all of them are delivered. Both phases, per
// message, beside the same rows inserted, and then selected and marked
// delivered, on one SQLite connection kept open (the in-process loops).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/spool.h"
#include "common/wall_clock.h"
#include "figures.h"
#include "message_stamp.h"
#include "one_by_one.h"
#include "platform/clock.h"
#include "proc_stats.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Round {
  double spool_ns = 0;        // per message, first send to the last row spooled
  double deliver_ns = 0;      // per message, idle-ready restored to the last EVENT line
  double first_event_ns = 0;  // idle-ready restored to the first EVENT line
  long queued_by_sender = 0;  // messages the sender spooled itself
};

Result<> spool_phase(BenchContext& ctx, const BenchHome& home, platform::ChildProcess& listener,
                     platform::ChildProcess& sender, long first, Round& round) {
  long count = ctx.config.spool_messages;
  fs::remove(home.idle_marker("target"));  // the agent is busy
  (void)wait_until_polling(listener.pid(), 2s);
  int64_t start = mono_ns();
  KIV_TRY(
      sender.write_stdin("burst " + std::to_string(first) + " " + std::to_string(count) + "\n"));
  auto queued = read_burst_report(sender, count, 300s);
  if (!queued) return fail(queued.error());
  round.queued_by_sender = *queued;
  // Back in its wait with nothing in the backlog: every row is in. A look
  // that caught the listener in a poll that returns at once is found out by
  // the count, and the time is then taken when the count is complete.
  if (!wait_until_polling(listener.pid(), 60s))
    return fail(Error::timed_out("the listener never went back to its wait"));
  int64_t end = mono_ns();
  auto deadline = platform::mono_now() + 60s;
  for (;;) {
    auto pending = count_pending_messages("target", home.engine_home(), kiv::unix_time_secs());
    if (pending && *pending == count) break;
    if (platform::mono_now() >= deadline)
      return fail(Error::invalid_data(
          "the spool holds " + (pending ? std::to_string(*pending) : pending.error().message) +
          " messages instead of " + std::to_string(count)));
    std::this_thread::sleep_for(20ms);
    end = mono_ns();
  }
  round.spool_ns = static_cast<double>(end - start) / static_cast<double>(count);
  return {};
}

Result<> delivery_phase(BenchContext& ctx, const BenchHome& home, platform::ChildProcess& listener,
                        long first, Round& round) {
  long count = ctx.config.spool_messages;
  ExactlyOnce check;
  check.expect("spooled", first, count);
  int64_t start = mono_ns();
  std::ofstream(home.idle_marker("target")).close();  // idle-ready again
  int64_t last = start;
  while (check.received() < count) {
    auto line = listener.read_stdout_line(30s);
    if (!line) break;
    auto stamp = parse_stamp(*line);
    if (!stamp) continue;
    last = mono_ns();
    if (check.received() == 0) round.first_event_ns = static_cast<double>(last - start);
    check.record(*stamp);
  }
  if (auto verdict = check.verdict(); !verdict)
    return fail(Error::invalid_data("spooled delivery: " + verdict.error().message));
  round.deliver_ns = static_cast<double>(last - start) / static_cast<double>(count);
  return {};
}

Result<std::vector<Round>> run_rounds(BenchContext& ctx, bool keepalive) {
  auto home = ctx.spawner.new_home(keepalive ? "spool-kept" : "spool");
  auto listener = start_listener(ctx.spawner, home, "target", keepalive, ctx.config.poll_ms);
  if (!listener) return fail(listener.error());
  auto sender =
      ctx.spawner.start(home, "bench_sender", {"agent", "target", "bench-sender", "spooled"}, true);
  if (!sender) return fail(sender.error());
  std::vector<Round> rounds;
  for (long r = 0; r < ctx.config.spool_rounds; ++r) {
    Round round;
    long first = r * ctx.config.spool_messages;
    KIV_TRY(spool_phase(ctx, home, *listener, *sender, first, round));
    KIV_TRY(delivery_phase(ctx, home, *listener, first, round));
    rounds.push_back(round);
  }
  end_child(*sender);
  end_child(*listener);
  return rounds;
}

Samples collect(const std::vector<Round>& rounds, double Round::*field) {
  Samples samples;
  for (const auto& round : rounds) samples.add(round.*field);
  return samples;
}

}  // namespace

Result<> figure_spooled(BenchContext& ctx) {
  auto kept_take = micro_samples(ctx, "BM_SpoolTakeKeptConnection");
  if (!kept_take) return fail(kept_take.error());
  auto kept_insert = micro_samples(ctx, "BM_SpoolInsertKeptConnection");
  if (!kept_insert) return fail(kept_insert.error());
  std::string rounds_text = "per message, median of " + std::to_string(ctx.config.spool_rounds) +
                            " × " + std::to_string(ctx.config.spool_messages);
  for (bool keepalive : {false, true}) {
    auto rounds = run_rounds(ctx, keepalive);
    if (!rounds) return fail(rounds.error());
    auto deliver = collect(*rounds, &Round::deliver_ns);
    auto spool = collect(*rounds, &Round::spool_ns);
    long n = static_cast<long>(rounds->size() * ctx.config.spool_messages);
    ctx.report.add(
        {"3", "Spooled delivery: idle-ready restored to the last EVENT line",
         keepalive_name(keepalive), rounds_text, Unit::nanoseconds, deliver.median(),
         kept_take->median(),
         "one kept SQLite connection: select the rows, mark each delivered (micro_bench)", "", n});
    ctx.report.add({"3", "Spooling while busy: sender to spool row", keepalive_name(keepalive),
                    rounds_text, Unit::nanoseconds, spool.median(), kept_insert->median(),
                    "one kept SQLite connection: insert one row (micro_bench)", "", n});
    ctx.report.details()[std::string("spool_first_event_ns_") + (keepalive ? "kept" : "off")] =
        collect(*rounds, &Round::first_event_ns).values();
    long queued = 0;
    for (const auto& round : *rounds) queued += round.queued_by_sender;
    ctx.report.details()[std::string("spool_queued_by_sender_") + (keepalive ? "kept" : "off")] =
        queued;
  }
  return {};
}

}  // namespace kiv::bench

// Figure 4: several sender processes send at once to one idle listener.
// Messages per second until the last EVENT line, and every message exactly
// once; beside floor_server taking the same frames from the same number of
// raw senders. Both kinds of sender wait for the receiver to close each
// connection, so that none of them holds more than one connection in the
// listen queue of 128; the statistic counts the connections that the kernel
// dropped from a full queue all the same (a machine-wide counter). The
// receivers are left to settle after their start and measured over several
// rounds in turn; the table gives the median.
#include <thread>
#include <vector>

#include "figures.h"
#include "message_stamp.h"
#include "one_by_one.h"
#include "proc_stats.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;

struct Receiver {
  platform::ChildProcess child;
  std::string address;  // the floor's; empty for a listener
  std::string label;    // for messages
};

// How long the receiver may stay silent before the missing messages count as
// lost: longer than the kernel keeps retrying a connection whose handshake
// it dropped from a full listen queue (about a minute), so that a late
// message is counted when it comes.
constexpr auto kSilenceLimit = 75s;

std::string sender_tag(long index) { return "s" + std::to_string(index); }

Result<std::vector<platform::ChildProcess>> start_senders(BenchContext& ctx, const BenchHome& home,
                                                          const Receiver& receiver) {
  std::vector<platform::ChildProcess> senders;
  for (long i = 0; i < ctx.config.senders; ++i) {
    std::vector<std::string> args =
        receiver.address.empty()
            ? std::vector<std::string>{"agent", "target", "bench-sender", sender_tag(i)}
            : std::vector<std::string>{"raw", receiver.address, "bench-sender", sender_tag(i)};
    auto sender = ctx.spawner.start(home, "bench_sender", args, true);
    if (!sender) return fail(sender.error());
    senders.push_back(std::move(*sender));
  }
  return senders;
}

// One round: every sender bursts at once; messages per second and the
// exactly-once verdict.
Result<double> one_round(BenchContext& ctx, Receiver& receiver,
                         std::vector<platform::ChildProcess>& senders, long first, long& queued) {
  long per_sender = ctx.config.per_sender;
  ExactlyOnce check;
  for (long i = 0; i < ctx.config.senders; ++i) check.expect(sender_tag(i), first, per_sender);
  long total = per_sender * ctx.config.senders;
  (void)wait_until_polling(receiver.child.pid(), 2s);
  std::string burst = "burst " + std::to_string(first) + " " + std::to_string(per_sender) + "\n";
  int64_t start = mono_ns();
  for (auto& sender : senders) KIV_TRY(sender.write_stdin(burst));
  int64_t last = start;
  while (check.received() < total) {
    auto line = receiver.child.read_stdout_line(kSilenceLimit);
    if (!line) break;
    auto stamp = parse_stamp(*line);
    if (!stamp) continue;
    last = mono_ns();
    check.record(*stamp);
  }
  for (auto& sender : senders) {
    auto spooled = read_burst_report(sender, per_sender, 60s);
    if (!spooled) return fail(spooled.error());
    queued += *spooled;
  }
  if (auto verdict = check.verdict(); !verdict)
    return fail(Error::invalid_data(receiver.label + ": " + verdict.error().message));
  return static_cast<double>(total) * 1e9 / static_cast<double>(last - start);
}

struct Rates {
  Samples per_second;
  uint64_t overflows = 0;  // connections the kernel dropped for a full queue
  long queued = 0;         // messages the senders spooled themselves
};

// One receiver with its senders and what its rounds measured.
struct Contender {
  Receiver receiver;
  std::vector<platform::ChildProcess> senders;
  Rates rates;
};

Result<Contender> with_senders(BenchContext& ctx, Receiver receiver, const BenchHome& home) {
  auto senders = start_senders(ctx, home, receiver);
  if (!senders) return fail(senders.error());
  return Contender{std::move(receiver), std::move(*senders), {}};
}

Result<Contender> start_floor(BenchContext& ctx) {
  auto home = ctx.spawner.new_home("throughput-floor");
  auto server = ctx.spawner.start(home, "floor_server", {std::to_string(ctx.config.poll_ms)});
  if (!server) return fail(server.error());
  auto listening = server->read_stdout_line(10s);
  if (!listening || !listening->starts_with("listening "))
    return fail(Error::io("floor_server did not start"));
  return with_senders(ctx, Receiver{std::move(*server), listening->substr(10), "floor_server"},
                      home);
}

Result<Contender> start_system(BenchContext& ctx, bool keepalive, bool history = true) {
  auto home = ctx.spawner.new_home(!history    ? "throughput-kept-no-history"
                                   : keepalive ? "throughput-kept"
                                               : "throughput");
  auto listener =
      start_listener(ctx.spawner, home, "target", keepalive, ctx.config.poll_ms, history);
  if (!listener) return fail(listener.error());
  return with_senders(
      ctx,
      Receiver{std::move(*listener), "",
               "listener, " + keepalive_name(keepalive) + (history ? "" : ", history off")},
      home);
}

// One round of `c`, with the machine-wide overflows counted over it alone.
Result<> measure_round(BenchContext& ctx, Contender& c, long round) {
  auto overflows_before = listen_overflows();
  auto rate = one_round(ctx, c.receiver, c.senders, round * ctx.config.per_sender, c.rates.queued);
  if (!rate) return fail(rate.error());
  c.rates.per_second.add(*rate);
  auto overflows_after = listen_overflows();
  if (overflows_before && overflows_after)
    c.rates.overflows += *overflows_after - *overflows_before;
  return {};
}

// The floor and both listeners, started together and left to settle, then
// measured round by round in turn, so that a change in the machine's load
// weighs on all of them alike.
Result<std::vector<Contender>> run_rounds(BenchContext& ctx) {
  std::vector<Contender> contenders;
  for (int which = 0; which < 4; ++which) {
    auto started = which == 0 ? start_floor(ctx) : start_system(ctx, which >= 2, which != 3);
    if (!started) return fail(started.error());
    contenders.push_back(std::move(*started));
  }
  // Past the start-up: a spool written in the last few seconds is reopened
  // by the listener's turns, which a long-running listener does not pay.
  std::this_thread::sleep_for(std::chrono::seconds(ctx.config.settle_seconds));
  for (long r = 0; r < ctx.config.throughput_rounds; ++r)
    for (auto& c : contenders) KIV_TRY(measure_round(ctx, c, r));
  for (auto& c : contenders) {
    for (auto& sender : c.senders) end_child(sender);
    end_child(c.receiver.child);
  }
  return contenders;
}

std::string how(const Rates& rates) {
  return "; listen-queue overflows (machine-wide): " + std::to_string(rates.overflows) +
         "; spooled by senders: " + std::to_string(rates.queued);
}

}  // namespace

Result<> figure_throughput(BenchContext& ctx) {
  auto contenders = run_rounds(ctx);
  if (!contenders) return fail(contenders.error());
  const Rates& floor = (*contenders)[0].rates;
  long total = ctx.config.senders * ctx.config.per_sender;
  std::string what = std::to_string(ctx.config.senders) + " senders × " +
                     std::to_string(ctx.config.per_sender) + ", each exactly once; median of " +
                     std::to_string(ctx.config.throughput_rounds) + " rounds after " +
                     std::to_string(ctx.config.settle_seconds) + " s of settling";
  auto& details = ctx.report.details()["throughput_per_second"];
  details["floor"] = floor.per_second.values();
  // Index 3: keep-alive on with the delivery history unrecorded, to show
  // what recording costs.
  for (int which = 1; which <= 3; ++which) {
    const bool keepalive = which >= 2;
    const std::string variant = keepalive_name(keepalive) + (which == 3 ? ", history off" : "");
    const Rates& system = (*contenders)[static_cast<std::size_t>(which)].rates;
    details[variant] = system.per_second.values();
    double rate = system.per_second.median();
    bool met = rate >= 0.25 * floor.per_second.median();
    ctx.report.add({"4", "Throughput", variant, what + how(system), Unit::per_second, rate,
                    floor.per_second.median(),
                    "floor_server fed by as many bench_sender raw processes, measured in turn "
                    "with the listeners" +
                        how(floor),
                    goal_text("≥ 0.25× floor", met), total * ctx.config.throughput_rounds});
  }
  return {};
}

}  // namespace kiv::bench

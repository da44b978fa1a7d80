// Figure 10: one message to an agent of another site, from a sender on a kept
// connection publishing into the stream KIV (as `dorv send id@site` does)
// until the receiving listener's EVENT line, through that site's bridge;
// beside the floor of a raw NATS publish to a subscriber through the same
// nats-server; then the throughput of several such senders at once, each
// message exactly once, beside as many raw publishers; then the bridge's
// idle CPU.
// Skipped when this build has no NATS client or the machine no nats-server.
#include <filesystem>
#include <fstream>
#include <thread>

#include "figures.h"
#include "message_stamp.h"
#include "one_by_one.h"
#include "platform/socket.h"
#include "proc_stats.h"
#include "server_port.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFloorNats =
    "raw NATS: nats_peer publishes on a kept connection to a subscriber of the same nats-server, "
    "which writes one line";

void write_sites(const BenchHome& home, const std::string& site, const std::string& url) {
  fs::create_directories(home.kiv_home());
  std::ofstream(home.kiv_home() / "sites.json")
      << R"({"site":")" << site << R"(","url":")" << url << "\"}";
}

Result<> wait_bridge(const BenchHome& home) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(home.kiv_home() / "bridge" / "status.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("\"broker\":\"nats://") != std::string::npos) return {};
    std::this_thread::sleep_for(50ms);
  }
  return fail(Error::timed_out("the bridge did not connect"));
}

// Owns the child processes of the figure. The throughput rounds reuse the listener and floor_sub
// as receivers, so both must live until those rounds are over.
struct Sites {
  platform::ChildProcess server, bridge, listener, sender, floor_sub, floor_pub;
  BenchHome home;
  std::string url;
};

// The order matters: the server accepts connections before any client starts, sites.json exists
// before the bridge does, and the bridge reports its broker before the listener and the sender are
// started.
Result<Sites> start_sites(BenchContext& ctx, const fs::path& nats) {
  KIV_TRY_ASSIGN(auto port, free_port());
  const std::string url = "nats://127.0.0.1:" + port;
  auto store = ctx.spawner.new_home("nats");
  auto server = ctx.spawner.start_path(
      store, nats, {"-js", "-sd", (store.dir() / "js").string(), "-a", "127.0.0.1", "-p", port});
  if (!server) return fail(server.error());
  KIV_TRY(wait_accepting(port, "nats-server"));
  auto home = ctx.spawner.new_home("site-b");
  write_sites(home, "site-b", url);
  auto bridge = ctx.spawner.start(home, "dorv-sites", {"bridge"});
  if (!bridge) return fail(bridge.error());
  KIV_TRY(wait_bridge(home));
  auto listener = start_listener(ctx.spawner, home, "target", false, ctx.config.poll_ms);
  if (!listener) return fail(listener.error());
  auto sender =
      ctx.spawner.start(home, "nats_peer", {"site", url, "site-b", "target", "sites"}, true);
  if (!sender) return fail(sender.error());
  auto sub = ctx.spawner.start(home, "nats_peer", {"subscribe", url, "bench.floor"});
  if (!sub) return fail(sub.error());
  // Plain NATS keeps nothing for a subscriber that comes later, so the subscription must stand
  // before the floor publisher sends its first message.
  if (sub->read_stdout_line(10s) != "subscribed")
    return fail(Error::io("nats_peer could not subscribe: " + sub->stderr_so_far()));
  auto pub = ctx.spawner.start(home, "nats_peer", {"publish", url, "bench.floor", "nfloor"}, true);
  if (!pub) return fail(pub.error());
  return Sites{std::move(*server),
               std::move(*bridge),
               std::move(*listener),
               std::move(*sender),
               std::move(*sub),
               std::move(*pub),
               home,
               url};
}

// Senders end before their receivers and the server goes last, so no client is left running
// without its broker.
void stop_sites(Sites& s) {
  for (auto* child : {&s.floor_pub, &s.floor_sub, &s.sender, &s.listener, &s.bridge, &s.server})
    end_child(*child);
}

// Several senders at once, each a burst of `per_sender` messages back to
// back to `receiver`: messages per second until the last line, every
// message exactly once.
Result<double> burst_rate(std::vector<platform::ChildProcess>& senders,
                          platform::ChildProcess& receiver, const std::string& tag, long first,
                          long per_sender) {
  ExactlyOnce check;
  // The tags must be those start_peers gave the senders: with tag "t" and three senders, t0, t1
  // and t2 each owe the numbers from `first` on.
  for (std::size_t i = 0; i < senders.size(); ++i)
    check.expect(tag + std::to_string(i), first, per_sender);
  const long total = per_sender * static_cast<long>(senders.size());
  const std::string burst =
      "burst " + std::to_string(first) + " " + std::to_string(per_sender) + "\n";
  // Taken before the first burst command is written, so handing out the commands counts towards
  // the measured time.
  const int64_t start = mono_ns();
  for (auto& sender : senders) KIV_TRY(sender.write_stdin(burst));
  int64_t last = start;
  while (check.received() < total) {
    auto line = receiver.read_stdout_line(30s);
    // Thirty seconds of silence, or the end of the output, stops the reading; what is missing then
    // shows up in the verdict instead of hanging the run.
    if (!line) break;
    auto stamp = parse_stamp(*line);
    // A line without a stamp is no message: it neither counts nor moves the end time.
    if (!stamp) continue;
    last = mono_ns();
    check.record(*stamp);
  }
  // Read even though the counts are not used: a report left in the pipe would be taken for the
  // next round's.
  for (auto& sender : senders) KIV_TRY(read_burst_report(sender, per_sender, 60s));
  KIV_TRY(check.verdict());
  // With 4 senders of 500 messages and 0.5 s to the last line: 2000 × 1e9 / 5e8 = 4000 per second.
  // The total must be above zero, or the time span is zero too.
  return static_cast<double>(total) * 1e9 / static_cast<double>(last - start);
}

// `count` nats_peer processes in `mode` ("site" or "publish"), tagged
// TAG0, TAG1, ...
Result<std::vector<platform::ChildProcess>> start_peers(BenchContext& ctx, const BenchHome& home,
                                                        const std::string& url,
                                                        const std::string& mode,
                                                        const std::string& tag, long count) {
  std::vector<platform::ChildProcess> peers;
  for (long i = 0; i < count; ++i) {
    const std::string own = tag + std::to_string(i);
    // Any mode other than "site" gives a raw publisher.
    auto args = mode == "site" ? std::vector<std::string>{"site", url, "site-b", "target", own}
                               : std::vector<std::string>{"publish", url, "bench.floor", own};
    auto peer = ctx.spawner.start(home, "nats_peer", args, true);
    if (!peer) return fail(peer.error());
    peers.push_back(std::move(*peer));
  }
  return peers;
}

struct Throughput {
  Samples system, floor;
};

// Rounds of the senders through the stream and of the raw publishers, in
// turn.
Result<Throughput> throughput(BenchContext& ctx, Sites& sites, const BenchHome& home,
                              const std::string& url) {
  const long senders = ctx.config.senders, per_sender = ctx.config.per_sender;
  // Both groups start once and keep their processes over all rounds, so start-up is not paid again
  // in each round; one group waits while the other bursts.
  KIV_TRY_ASSIGN(auto system, start_peers(ctx, home, url, "site", "t", senders));
  KIV_TRY_ASSIGN(auto floor, start_peers(ctx, home, url, "publish", "f", senders));
  Throughput out;
  for (long round = 0; round < ctx.config.throughput_rounds; ++round) {
    // Numbers go on from round to round, so a message of an earlier round cannot pass for one of
    // this round: with 500 per sender, round 2 starts at 1000.
    const long first = round * per_sender;
    KIV_TRY_ASSIGN(auto rate, burst_rate(system, sites.listener, "t", first, per_sender));
    out.system.add(rate);
    KIV_TRY_ASSIGN(auto floor_rate, burst_rate(floor, sites.floor_sub, "f", first, per_sender));
    out.floor.add(floor_rate);
  }
  for (auto* group : {&system, &floor})
    for (auto& peer : *group) end_child(peer);
  return out;
}

// The bridge's CPU over a quiet window, in CPU seconds per minute.
Result<double> idle_cpu(const platform::ChildProcess& bridge, long seconds) {
  auto before = sample_process(bridge.pid());
  if (!before) return fail(Error::io("cannot read the bridge's CPU time"));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = sample_process(bridge.pid());
  if (!after) return fail(Error::io("cannot read the bridge's CPU time"));
  // For example, 50,000,000 ns used over 10 s is 0.05 s, times 60 / 10 gives 0.3 CPU seconds per
  // minute.
  return (after->cpu_ns - before->cpu_ns) / 1e9 * 60.0 / static_cast<double>(seconds);
}

}  // namespace

Result<> figure_sites(BenchContext& ctx) {
  fs::path nats = "/usr/sbin/nats-server";
  if (!fs::exists(nats) || !fs::exists(ctx.spawner.program("nats_peer"))) {
    ctx.report.note("Figure 9", "skipped: no nats-server, or a build without a NATS client");
    return {};
  }
  auto sites = start_sites(ctx, nats);
  if (!sites) return fail(sites.error());
  // The floor comes first; the indexes 0 and 1 into the samples below rely on this order.
  std::vector<MessagePair> pairs = {{&sites->floor_pub, &sites->floor_sub, "nfloor", false},
                                    {&sites->sender, &sites->listener, "sites"}};
  auto samples = time_in_turn(pairs, ctx.config.live_messages, ctx.config.live_warmup);
  std::optional<double> cpu;
  // Only a starting value: it is replaced whenever the latency samples exist, and without them
  // their own error is returned first.
  Result<Throughput> rates = fail(Error::io("not measured"));
  if (samples) {
    rates = throughput(ctx, *sites, sites->home, sites->url);
    // Comes after the throughput rounds have ended their senders, so that no benchmark message
    // passes the bridge during the window.
    auto measured = idle_cpu(sites->bridge, ctx.config.quick ? 2 : 10);
    // A failed CPU reading only leaves out its row; the latency and throughput rows are still
    // reported.
    if (measured) cpu = *measured;
  }
  // Stops the children before the errors are looked at, so a failed measurement ends them as well.
  stop_sites(*sites);
  if (!samples) return fail(samples.error());
  if (!rates) return fail(rates.error());
  const Samples& floor = (*samples)[0];
  const Samples& system = (*samples)[1];
  for (double p : {50.0, 99.0}) {
    std::string goal;
    // The goal is judged on the medians alone, so the p99 row carries none. With a floor median of
    // 100 µs, 200 µs still meets it.
    if (p == 50) goal = goal_text("≤ 2× raw NATS", system.median() <= 2 * floor.median());
    ctx.report.add({"10", "Cross-site message latency (stream, bridge, EVENT line)", "",
                    p == 50 ? "p50" : "p99", Unit::nanoseconds, system.percentile(p),
                    floor.percentile(p), kFloorNats, goal, static_cast<long>(system.size())});
  }
  const long total = ctx.config.senders * ctx.config.per_sender;
  ctx.report.add({"10", "Cross-site throughput", "",
                  std::to_string(ctx.config.senders) + " kept-connection senders × " +
                      std::to_string(ctx.config.per_sender) +
                      " through the stream, each waiting for its acknowledgement, each message "
                      "exactly once; median of " +
                      std::to_string(ctx.config.throughput_rounds) + " rounds",
                  Unit::per_second, rates->system.median(), rates->floor.median(),
                  "as many raw NATS publishers (no stream) to one subscriber, in turn", "",
                  total * ctx.config.throughput_rounds});
  // No floor stands beside this row, as a raw publish has no bridge to compare with.
  if (cpu)
    ctx.report.add({"10", "Bridge idle CPU", "", "mean over the window",
                    Unit::cpu_seconds_per_minute, *cpu, std::nullopt, "", "", 1});
  return {};
}

}  // namespace kiv::bench

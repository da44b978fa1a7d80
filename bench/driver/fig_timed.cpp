// Figures 5 and 6, which both need a minute or more of wall time and so
// share it. 5: alarms at distinct future seconds for several idle listeners
// at once (for enough samples), from the start of each epoch second to its
// EVENT line, beside as many floor_sleepers' absolute sleeps to the same
// seconds. 6: what idle listeners (keep-alive off and on) cost over the same
// window, beside floor_idle.
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "common/dorvery.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"
#include "figures.h"
#include "message_stamp.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "proc_stats.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kAlarmPrefix = "bench-alarm-";
constexpr const char* kTickPrefix = "tick ";

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The epoch second named in a line after `prefix`, or nullopt.
std::optional<int64_t> epoch_after(const std::string& line, const std::string& prefix) {
  auto at = line.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stoll(line.substr(at + prefix.size()));
  } catch (...) {
    return std::nullopt;
  }
}

// Lateness per epoch second in ns, and how many lines named each second.
struct Arrivals {
  std::map<int64_t, int64_t> lateness;
  std::map<int64_t, int> lines;
};

// Reads `child`'s lines until `count` seconds have been named or `limit` has
// passed, stamping each line the moment it is read. Runs on a thread of its
// own, so that two children are read at once.
Arrivals read_arrivals(platform::ChildProcess& child, const std::string& prefix, long count,
                       std::chrono::seconds limit) {
  Arrivals arrivals;
  auto deadline = platform::mono_now() + limit;
  while (static_cast<long>(arrivals.lines.size()) < count && platform::mono_now() < deadline) {
    auto line = child.read_stdout_line(1s);
    if (!line) continue;
    int64_t now = wall_ns();
    auto epoch = epoch_after(*line, prefix);
    if (!epoch) continue;
    if (arrivals.lines[*epoch]++ == 0) arrivals.lateness[*epoch] = now - *epoch * 1'000'000'000;
  }
  return arrivals;
}

// Every one of the `count` seconds from `first` named exactly once.
Result<Samples> lateness_samples(const Arrivals& arrivals, int64_t first, long count,
                                 const std::string& who) {
  Samples samples;
  for (int64_t epoch = first; epoch < first + count; ++epoch) {
    auto found = arrivals.lines.find(epoch);
    if (found == arrivals.lines.end() || found->second != 1)
      return fail(
          Error::invalid_data(who + ": the second " + std::to_string(epoch) + " came " +
                              std::to_string(found == arrivals.lines.end() ? 0 : found->second) +
                              " times instead of once"));
    samples.add(static_cast<double>(arrivals.lateness.at(epoch)));
  }
  return samples;
}

using FileStates = std::map<std::string, std::pair<uintmax_t, fs::file_time_type>>;

// Size and modification time of every file below `dir`.
FileStates file_states(const fs::path& dir) {
  FileStates states;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    states[it->path().string()] = {it->file_size(entry_ec), it->last_write_time(entry_ec)};
  }
  return states;
}

long changed_files(const FileStates& before, const FileStates& after) {
  long changed = 0;
  for (const auto& [path, state] : after) {
    auto found = before.find(path);
    if (found == before.end() || found->second != state) ++changed;
  }
  for (const auto& entry : before)
    if (!after.contains(entry.first)) ++changed;
  return changed;
}

// One idle process whose cost is measured over the window.
struct Watched {
  std::string variant;
  platform::ChildProcess child;
  fs::path files;  // the home whose files must stay untouched
  ProcSample start;
  FileStates files_before;
};

struct IdleCost {
  double cpu_per_minute = 0;  // CPU seconds per minute
  double rss_kb = 0, pss_kb = 0, private_dirty_kb = 0;
  double write_bytes = 0, write_calls = 0;
  long files_changed = 0;
  double seconds = 0;
};

Result<std::vector<Watched>> start_idle(BenchContext& ctx) {
  std::vector<Watched> watched;
  for (bool keepalive : {false, true}) {
    auto home = ctx.spawner.new_home(keepalive ? "idle-kept" : "idle");
    auto listener = start_listener(ctx.spawner, home, "target", keepalive, ctx.config.poll_ms);
    if (!listener) return fail(listener.error());
    watched.push_back({keepalive_name(keepalive), std::move(*listener), home.dir(), {}, {}});
  }
  auto home = ctx.spawner.new_home("idle-floor");
  auto floor = ctx.spawner.start(
      home, "floor_idle",
      {std::to_string(ctx.config.poll_ms), (home.kiv_home() / "pulses" / "target.json").string()});
  if (!floor) return fail(floor.error());
  if (floor->read_stdout_line(10s) != "ready") return fail(Error::io("floor_idle did not start"));
  watched.push_back({"floor", std::move(*floor), home.dir(), {}, {}});
  return watched;
}

Result<> begin_window(std::vector<Watched>& watched) {
  for (auto& w : watched) {
    auto sample = sample_process(w.child.pid());
    if (!sample) return fail(Error::io("cannot read /proc of the idle " + w.variant));
    w.start = *sample;
    w.files_before = file_states(w.files);
  }
  return {};
}

Result<IdleCost> end_window(const Watched& w, double seconds) {
  auto end = sample_process(w.child.pid());
  if (!end) return fail(Error::io("the idle " + w.variant + " ended during its window"));
  IdleCost cost;
  cost.seconds = seconds;
  cost.cpu_per_minute = (end->cpu_ns - w.start.cpu_ns) / 1e9 / seconds * 60;
  cost.rss_kb = static_cast<double>(end->rss_kb);
  auto memory = memory_of(w.child.pid());
  if (!memory) return fail(Error::io("cannot read smaps_rollup of the idle " + w.variant));
  cost.pss_kb = static_cast<double>(memory->pss_kb);
  cost.private_dirty_kb = static_cast<double>(memory->private_dirty_kb);
  if (end->write_bytes && w.start.write_bytes)
    cost.write_bytes = static_cast<double>(*end->write_bytes - *w.start.write_bytes);
  if (end->syscw && w.start.syscw)
    cost.write_calls = static_cast<double>(*end->syscw - *w.start.syscw);
  cost.files_changed = changed_files(w.files_before, file_states(w.files));
  return cost;
}

struct AlarmRun {
  Samples listener, sleeper;
};

// One alarm listener and the sleeper that wakes at the same seconds, with
// what was read from each.
struct AlarmPair {
  std::string agent;
  platform::ChildProcess listener;
  std::optional<platform::ChildProcess> sleeper;  // once the alarms are set
  Arrivals from_listener, from_sleeper;
};

// Starts the listeners one after another, a fraction of the poll interval
// apart, so that their turns fall at different points of the second and the
// samples cover the whole cycle.
Result<std::vector<AlarmPair>> start_alarm_listeners(BenchContext& ctx, const BenchHome& home) {
  std::vector<AlarmPair> pairs;
  long count = ctx.config.alarm_listeners;
  for (long i = 0; i < count; ++i) {
    std::string agent = "alarm-" + std::to_string(i);
    auto listener = start_listener(ctx.spawner, home, agent, false, ctx.config.poll_ms);
    if (!listener) return fail(listener.error());
    pairs.push_back({agent, std::move(*listener), {}, {}, {}});
    std::this_thread::sleep_for(std::chrono::milliseconds(ctx.config.poll_ms / count));
  }
  return pairs;
}

// Schedules every listener's alarms for the seconds from `first`, and starts
// a sleeper for the same seconds beside each.
Result<> schedule_alarms(BenchContext& ctx, const BenchHome& home, std::vector<AlarmPair>& pairs,
                         int64_t first) {
  long count = ctx.config.alarms;
  const Home alarms_home{home.kiv_home()};
  make_pulse_dir(alarms_home);
  for (auto& pair : pairs) {
    for (long i = 0; i < count; ++i)
      dorv::append_alarm(alarms_home, pair.agent, first + i,
                         kAlarmPrefix + std::to_string(first + i));
    auto sleeper =
        ctx.spawner.start(home, "floor_sleeper", {std::to_string(first), std::to_string(count)});
    if (!sleeper) return fail(sleeper.error());
    pair.sleeper.emplace(std::move(*sleeper));
  }
  if (unix_time_secs() >= first)
    return fail(Error::timed_out("the alarms were not all scheduled before their first second"));
  return {};
}

// Reads every listener and sleeper at once, each on a thread of its own,
// until every second has come.
void read_all_arrivals(std::vector<AlarmPair>& pairs, long count) {
  auto limit = std::chrono::seconds(count + 15);
  std::vector<std::thread> readers;
  for (auto& pair : pairs) {
    readers.emplace_back([&pair, count, limit] {
      pair.from_listener = read_arrivals(pair.listener, kAlarmPrefix, count, limit);
    });
    readers.emplace_back([&pair, count, limit] {
      pair.from_sleeper = read_arrivals(*pair.sleeper, kTickPrefix, count, limit);
    });
  }
  for (auto& reader : readers) reader.join();
}

// Schedules the alarms, starts the sleepers for the same seconds, and reads
// all of them until every second has come.
Result<AlarmRun> run_alarms(BenchContext& ctx) {
  long count = ctx.config.alarms;
  auto home = ctx.spawner.new_home("alarms");
  auto pairs = start_alarm_listeners(ctx, home);
  if (!pairs) return fail(pairs.error());
  int64_t first = unix_time_secs() + 4;
  KIV_TRY(schedule_alarms(ctx, home, *pairs, first));
  read_all_arrivals(*pairs, count);
  AlarmRun run;
  for (auto& pair : *pairs) {
    end_child(*pair.sleeper);
    end_child(pair.listener);
    auto late = lateness_samples(pair.from_listener, first, count, pair.agent + "'s alarms");
    if (!late) return fail(late.error());
    auto floor = lateness_samples(pair.from_sleeper, first, count, "floor_sleeper");
    if (!floor) return fail(floor.error());
    for (double v : late->values()) run.listener.add(v);
    for (double v : floor->values()) run.sleeper.add(v);
  }
  return run;
}

void add_alarm_rows(BenchContext& ctx, const AlarmRun& run) {
  const char* floor_name =
      "floor_sleeper: clock_nanosleep(TIMER_ABSTIME) to each second, one line; one beside each "
      "listener";
  long n = static_cast<long>(run.listener.size());
  std::string name = "Alarm lateness: epoch second's start to EVENT line (" +
                     std::to_string(ctx.config.alarm_listeners) + " listeners × " +
                     std::to_string(ctx.config.alarms) + " alarms)";
  for (double p : {50.0, 99.0})
    ctx.report.add({"5", name, "", p == 50 ? "p50" : "p99", Unit::nanoseconds,
                    run.listener.percentile(p), run.sleeper.percentile(p), floor_name, "", n});
  // One poll interval plus one turn; a turn that delivers is about what a
  // live message takes (figure 1).
  double turn = ctx.live[0].empty() ? 0 : ctx.live[0].percentile(99);
  double bound = ctx.config.poll_ms * 1e6 + turn;
  ctx.report.add({"5", "Alarm lateness against its bound", "", "p99", Unit::nanoseconds,
                  run.listener.percentile(99), bound,
                  "bound: one poll interval (" + std::to_string(ctx.config.poll_ms) +
                      " ms) + one turn (figure 1's p99, keep-alive off)",
                  "", n});
}

void add_idle_rows(BenchContext& ctx, const std::vector<IdleCost>& costs) {
  const IdleCost& floor = costs.back();
  const char* floor_name = "floor_idle: one metadata read and one readiness wait per poll interval";
  std::string window = "over " + format_number(floor.seconds) + " s";
  for (size_t i = 0; i + 1 < costs.size(); ++i) {
    const IdleCost& c = costs[i];
    std::string variant = keepalive_name(i == 1);
    ctx.report.add({"6", "Idle CPU", variant, window, Unit::cpu_seconds_per_minute,
                    c.cpu_per_minute, floor.cpu_per_minute, floor_name,
                    goal_text("≤ 1.5× floor", c.cpu_per_minute <= 1.5 * floor.cpu_per_minute), 1});
    ctx.report.add({"6", "Idle memory (PSS)", variant, "smaps_rollup at the end", Unit::kilobytes,
                    c.pss_kb, floor.pss_kb, floor_name, "", 1});
    ctx.report.add({"6", "Idle private dirty memory", variant, "smaps_rollup at the end",
                    Unit::kilobytes, c.private_dirty_kb, floor.private_dirty_kb, floor_name, "",
                    1});
    bool quiet = c.write_bytes == 0 && c.files_changed == 0;
    ctx.report.add({"6", "Idle disk writes", variant,
                    window + "; files changed: " + std::to_string(c.files_changed) +
                        "; write calls: " + format_number(c.write_calls),
                    Unit::bytes, c.write_bytes, floor.write_bytes, floor_name,
                    goal_text("no disk writes", quiet), 1});
  }
}

}  // namespace

Result<> figure_alarms_and_idle(BenchContext& ctx) {
  auto watched = start_idle(ctx);
  if (!watched) return fail(watched.error());
  // A spool written less than three seconds ago is opened again by every
  // turn (its file times cannot yet prove that nothing changed), so the
  // window starts once the start-up writes are older than that.
  std::this_thread::sleep_for(4s);
  KIV_TRY(begin_window(*watched));
  int64_t window_start = mono_ns();
  auto alarms = run_alarms(ctx);
  if (!alarms) return fail(alarms.error());
  auto window_end = window_start + ctx.config.idle_seconds * 1'000'000'000;
  if (mono_ns() < window_end)
    std::this_thread::sleep_for(std::chrono::nanoseconds(window_end - mono_ns()));
  double seconds = static_cast<double>(mono_ns() - window_start) / 1e9;
  std::vector<IdleCost> costs;
  for (const auto& w : *watched) {
    auto cost = end_window(w, seconds);
    if (!cost) return fail(cost.error());
    costs.push_back(*cost);
  }
  for (auto& w : *watched) end_child(w.child);
  add_alarm_rows(ctx, *alarms);
  add_idle_rows(ctx, costs);
  auto& details = ctx.report.details()["idle"];
  for (size_t i = 0; i < costs.size(); ++i)
    details[(*watched)[i].variant] = {{"cpu_s_per_min", costs[i].cpu_per_minute},
                                      {"rss_kb", costs[i].rss_kb},
                                      {"pss_kb", costs[i].pss_kb},
                                      {"private_dirty_kb", costs[i].private_dirty_kb},
                                      {"write_bytes", costs[i].write_bytes},
                                      {"write_calls", costs[i].write_calls},
                                      {"files_changed", costs[i].files_changed}};
  ctx.report.details()["alarm_lateness_ns"] = alarms->listener.values();
  ctx.report.details()["sleeper_lateness_ns"] = alarms->sleeper.values();
  return {};
}

}  // namespace kiv::bench

// kiv_bench: runs every figure of the benchmark, prints the markdown table
// and writes it, with the JSON, to the output folder.
//
//   kiv_bench --bin DIR --out DIR --scratch DIR [--quick] [--peers] [--only LIST]
//
// DIR of --bin holds dorv and the bench programs; --out receives latest.md,
// latest.json and children.pids (every child's pid, for the caller's clean-up);
// homes are made below --scratch. Progress goes to standard error, the table
// to standard output. --only runs just the listed figures (a comma-separated
// list such as "1,4"; the in-process loops always run), for work on one
// figure. Exit codes: 0 done, 1 a figure broke, 2 usage.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "message_stamp.h"
#include "platform/console.h"
#include "platform/process.h"
#include "proc_stats.h"

namespace kiv::bench {

namespace {

namespace fs = std::filesystem;

struct Arguments {
  fs::path bin, out, scratch;
  bool quick = false, peers = false;
  std::string only;  // empty: every figure
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--quick")
      a.quick = true;
    else if (arg == "--peers")
      a.peers = true;
    else if (arg == "--bin" && has_value)
      a.bin = argv[++i];
    else if (arg == "--out" && has_value)
      a.out = argv[++i];
    else if (arg == "--scratch" && has_value)
      a.scratch = argv[++i];
    else if (arg == "--only" && has_value)
      a.only = "," + std::string(argv[++i]) + ",";
    else
      return std::nullopt;
  }
  if (a.bin.empty() || a.out.empty() || a.scratch.empty()) return std::nullopt;
  return a;
}

void say(const std::string& line) { (void)platform::write_stderr("bench: " + line + "\n"); }

std::string first_line_of(const fs::path& file, const std::string& key = "") {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (key.empty() || line.starts_with(key)) {
      auto colon = line.find(':');
      return key.empty() || colon == std::string::npos ? line : line.substr(colon + 2);
    }
  return "unknown";
}

void describe_run(Report& report, const Arguments& a) {
  std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  report.note("Date", date);
  report.note("Machine", first_line_of("/proc/cpuinfo", "model name") + ", " +
                             std::to_string(std::thread::hardware_concurrency()) + " CPUs, Linux " +
                             first_line_of("/proc/sys/kernel/osrelease"));
  report.note("Load average at start", first_line_of("/proc/loadavg"));
  report.note("Mode",
              std::string(a.quick ? "--quick (small counts; proves the bench runs)" : "full") +
                  (a.peers ? ", --peers" : ""));
  report.note("Ratio", "system ÷ floor, both measured in this run");
}

struct Step {
  const char* key;  // for --only
  const char* name;
  std::function<Result<>(BenchContext&)> run;
};

// Every socket figure pays for the machine's TCP table (see the README), so
// its size is noted where each figure starts.
void note_tcp_table(BenchContext& ctx, const char* key) {
  if (auto entries = tcp_table_entries())
    ctx.report.details()["tcp_table_entries_at_start"][key] = *entries;
}

Result<> run_steps(BenchContext& ctx, const std::string& only) {
  std::vector<Step> steps = {
      {"micro", "in-process loops (micro_bench)", run_micro},
      {"1",
       ctx.config.peers ? "1 live message latency, 8 Redis pub/sub peer" : "1 live message latency",
       figure_live},
      {"2", "2 command-line send", figure_cli_send},
      {"3", "3 spooled delivery", figure_spooled},
      {"4", "4 throughput and exactness", figure_throughput},
      {"5", "5 alarm lateness and 6 idle cost", figure_alarms_and_idle},
      {"7", "7 many agents", figure_many_agents},
      {"9", "9 PostToolUse nudge with nothing waiting", figure_hook_tool},
      {"10", "10 across sites", figure_sites},
  };
  for (const auto& step : steps) {
    std::string key = step.key;
    if (!only.empty() && key != "micro" && only.find("," + key + ",") == std::string::npos)
      continue;
    note_tcp_table(ctx, step.key);
    int64_t start = mono_ns();
    say(std::string("figure ") + step.name + " ...");
    if (auto done = step.run(ctx); !done)
      return fail(Error::io(std::string(step.name) + ": " + done.error().message));
    say(std::string("figure ") + step.name + " done in " +
        format_time(static_cast<double>(mono_ns() - start)));
  }
  add_micro_rows(ctx);
  if (!ctx.config.peers) ctx.report.note("Figure 8", "not run (./dev bench --peers adds it)");
  return {};
}

int run(const Arguments& a) {
  fs::create_directories(a.out);
  fs::create_directories(a.scratch);
  // The driver's own pid heads the list, so that the caller's clean-up ends
  // it too when it outlives a killed run.
  std::ofstream(a.out / "children.pids", std::ios::app) << platform::current_pid() << '\n';
  if (long failed = flush_files(a.bin))
    say("could not flush " + std::to_string(failed) +
        " programs to disk; their text may count as private dirty memory");
  Spawner spawner({a.bin, a.scratch, a.out / "children.pids"});
  BenchConfig config = make_config(a.quick, a.peers);
  Report report;
  describe_run(report, a);
  BenchContext ctx{spawner, config, report, {}, {}, {}};
  if (auto entries = tcp_table_entries())
    report.note("TCP table at start",
                std::to_string(*entries) + " entries in /proc/net/tcp and tcp6");
  auto done = run_steps(ctx, a.only);
  if (!done) report.note("FAILED", done.error().message);
  if (auto written = report.write(a.out / "latest.md", a.out / "latest.json"); !written)
    say(written.error().message);
  (void)platform::write_stdout(report.markdown());
  if (!done) {
    say("FAILED: " + done.error().message);
    return 1;
  }
  return 0;
}

}  // namespace

}  // namespace kiv::bench

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  auto arguments = kiv::bench::parse_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr,
                 "usage: kiv_bench --bin DIR --out DIR --scratch DIR [--quick] [--peers]\n");
    return 2;
  }
  try {
    return kiv::bench::run(*arguments);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: FAILED: %s\n", e.what());
    return 1;
  }
}

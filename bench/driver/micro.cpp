// The in-process loops: micro_bench runs as a child and writes Google
// Benchmark's JSON, from which every repetition's time per item is taken.
#include <fstream>
#include <nlohmann/json.hpp>

#include "figures.h"

namespace kiv::bench {

namespace {

using namespace std::chrono_literals;

// "BM_X/1/real_time" -> "BM_X/1".
std::string base_name(std::string name) {
  // Only a name that ends in the suffix is shortened, so
  // "BM_AcceptLoopback/1/iterations:2000/real_time" keeps its iterations part, which the table in
  // add_micro_rows also spells out.
  constexpr std::string_view kSuffix = "/real_time";
  if (name.ends_with(kSuffix)) name.erase(name.size() - kSuffix.size());
  return name;
}

// Collects one sample per repetition under the loop's base name. An error in any iteration run
// fails the whole parse, so that figures from a partly failed child are not reported.
Result<MicroResults> parse_results(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return fail(Error::io("micro_bench wrote no " + file.string()));
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // check turns into an ordinary error.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.contains("benchmarks"))
    return fail(Error::invalid_data("micro_bench's JSON cannot be read"));
  MicroResults results;
  for (const auto& run : doc["benchmarks"]) {
    // With repetitions, Google Benchmark also writes aggregate entries such as mean and median.
    // Taking them in would mix summaries with the measurements they were computed from.
    if (run.value("run_type", "") != "iteration") continue;
    if (run.contains("error_occurred") && run["error_occurred"].get<bool>())
      return fail(Error::io("micro_bench: " + run.value("run_name", std::string()) + ": " +
                            run.value("error_message", std::string())));
    // A loop that sets no item count has no rate and is left out, which also keeps the division
    // below away from zero.
    double per_second = run.value("items_per_second", 0.0);
    if (per_second <= 0) continue;
    // Turns a rate into nanoseconds per item: 2,000,000 items per second become 1e9 / 2e6 = 500
    // ns. Repetitions share a run_name, so their samples gather in one entry.
    results[base_name(run.value("run_name", run.value("name", std::string())))].add(1e9 /
                                                                                    per_second);
  }
  return results;
}

}  // namespace

// Looks up a loop by its base name in what run_micro stored. A missing entry and an empty one are
// the same error, so a caller that gets samples can take their median.
Result<Samples> micro_samples(const BenchContext& ctx, const std::string& name) {
  auto found = ctx.micro.find(name);
  if (found == ctx.micro.end() || found->second.empty())
    return fail(Error::not_found("micro_bench has no result for " + name));
  return found->second;
}

// Runs the child to its end and fills ctx.micro, which micro_samples and add_micro_rows read, so
// it has to come before them. On any failure ctx.micro keeps its former content.
Result<> run_micro(BenchContext& ctx) {
  auto home = ctx.spawner.new_home("micro");
  auto out = home.dir() / "micro.json";
  auto child =
      ctx.spawner.start(home, "micro_bench",
                        {"--benchmark_out=" + out.string(), "--benchmark_out_format=json",
                         "--benchmark_repetitions=" + std::to_string(ctx.config.micro_repetitions),
                         // Repetitions of all loops in a shuffled order, so that a slow moment
                         // of the disk does not fall on one loop alone.
                         "--benchmark_enable_random_interleaving=true",
                         "--benchmark_min_time=" + std::to_string(ctx.config.micro_min_seconds)});
  if (!child) return fail(child.error());
  auto code = child->wait(600s);
  // A wait that timed out yields an empty optional, which compares unequal to 0 and so enters this
  // branch too; the message then tells the two cases apart.
  if (code != 0)
    return fail(Error::io("micro_bench failed (" + (code ? std::to_string(*code) : "timed out") +
                          "): " + child->stderr_so_far().substr(0, 600)));
  auto results = parse_results(out);
  if (!results) return fail(results.error());
  ctx.micro = std::move(*results);
  return {};
}

// Sets each loop of the system beside the loop that serves as its floor and adds one report row
// per pair, with the medians of both.
void add_micro_rows(BenchContext& ctx) {
  struct Pair {
    const char* system;
    const char* floor;
    const char* name;
    const char* variant;
    const char* floor_name;
  };
  // The names have to equal the keys made by base_name, arguments and iterations part included.
  // Two variants of one operation may share a floor, as the /0 and /1 spool loops do.
  const Pair pairs[] = {
      {"BM_SpoolInsertPerOperation/0", "BM_SpoolInsertKeptConnection",
       "Spool insert (spool_message: open, insert, close)", "no other connection",
       "one kept SQLite connection: insert one row (micro_bench)"},
      {"BM_SpoolInsertPerOperation/1", "BM_SpoolInsertKeptConnection",
       "Spool insert (spool_message: open, insert, close)", "an idle connection held",
       "one kept SQLite connection: insert one row (micro_bench)"},
      {"BM_SpoolTakeEmptyPerOperation/0", "BM_SpoolTakeEmptyKeptConnection",
       "Backlog take of an empty spool (take_all_messages)", "no other connection",
       "one kept SQLite connection: the same select, nothing found (micro_bench)"},
      {"BM_SpoolTakeEmptyPerOperation/1", "BM_SpoolTakeEmptyKeptConnection",
       "Backlog take of an empty spool (take_all_messages)", "an idle connection held",
       "one kept SQLite connection: the same select, nothing found (micro_bench)"},
      {"BM_AcceptLoopback/1/iterations:2000", "BM_AcceptLoopback/0/iterations:2000",
       "Accepted connection with the owner check (peer_is_same_user)", "",
       "the same loopback connect and accept without the check (micro_bench)"},
      {"BM_RenderEventEscaped", "BM_CopyPlainBody",
       "EVENT rendering of a 16 MiB body of characters that all need escaping (render_event)", "",
       "a plain copy of 16 MiB (micro_bench)"},
  };
  for (const auto& pair : pairs) {
    auto system = micro_samples(ctx, pair.system);
    auto floor = micro_samples(ctx, pair.floor);
    // A pair with either side missing gives no row and no error, so a misspelt name shows only as
    // an absent row.
    if (!system || !floor) continue;
    // The repetition count in the text and in the samples field is that of the system loop; the
    // floor may have been repeated a different number of times.
    ctx.report.add({"S", pair.name, pair.variant,
                    "median of " + std::to_string(system->size()) + " repetitions",
                    Unit::nanoseconds, system->median(), floor->median(), pair.floor_name, "",
                    static_cast<long>(system->size())});
  }
}

}  // namespace kiv::bench

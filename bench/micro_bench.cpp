// In-process loops of the benchmark (Google Benchmark): what one spool or
// registry operation costs when each opens and closes its own SQLite
// connection, as the engine does, beside the same statements on one
// connection kept open; and what rendering the largest EVENT body costs.
//
// Every benchmark reports items per second; one item is one spool row or one
// look-up. Files live in a fresh directory below KIV_HOME when it is set
// (below the system's temporary directory otherwise), to which KIV_HOME is
// then pointed; the directory is removed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/wall_clock.h"
#include "dorv/event_text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace {

namespace fs = std::filesystem;

// The statements of the spool, written out again for the kept connection.
constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, 0, 0)";
constexpr std::string_view kSelectUndelivered =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kLookupAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kBody = "id=micro-000000 t=00000000000000000000";
constexpr int kTakeRows = 1000;
constexpr int kRegistryRows = 100;

kiv::Home g_home;
int g_agent_serial = 0;

// A fresh agent id, so that every benchmark starts with an empty spool.
std::string fresh_agent() { return "micro-" + std::to_string(++g_agent_serial); }

void die(benchmark::State& state, const kiv::Error& error) {
  state.SkipWithError(error.message.c_str());
}

bool kept_insert(kiv::Database& db) {
  auto stmt = db.prepare(kInsert);
  return stmt && stmt->bind_text(1, "sender") && stmt->bind_text(2, kBody) &&
         stmt->bind_int64(3, kiv::unix_time_secs()) && stmt->run();
}

// What a take does, on the kept connection: read every undelivered row, then
// mark each one delivered in its own statement. The number of rows taken.
std::optional<int> kept_take(kiv::Database& db) {
  auto select = db.prepare(kSelectUndelivered);
  if (!select) return std::nullopt;
  std::vector<int64_t> ids;
  for (;;) {
    auto step = select->step();
    if (!step) return std::nullopt;
    if (*step == kiv::StepResult::done) break;
    ids.push_back(select->column_int64(0).value_or(0));
    (void)select->column_text(1);
    (void)select->column_text(2);
  }
  for (auto id : ids) {
    auto mark = db.prepare(kMarkDelivered);
    if (!mark || !mark->bind_int64(1, id) || !mark->run()) return std::nullopt;
  }
  return static_cast<int>(ids.size());
}

void BM_SpoolInsertKeptConnection(benchmark::State& state) {
  auto db = kiv::open_spool(fresh_agent(), g_home);
  if (!db) return die(state, db.error());
  for (auto _ : state)
    if (!kept_insert(*db)) return state.SkipWithError("insert failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_SpoolTakeKeptConnection(benchmark::State& state) {
  auto db = kiv::open_spool(fresh_agent(), g_home);
  if (!db) return die(state, db.error());
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kTakeRows; ++i)
      if (!kept_insert(*db)) return state.SkipWithError("insert failed");
    state.ResumeTiming();
    if (kept_take(*db) != kTakeRows) return state.SkipWithError("take failed");
  }
  state.SetItemsProcessed(state.iterations() * kTakeRows);
}

// A take that finds nothing, on the kept connection.
void BM_SpoolTakeEmptyKeptConnection(benchmark::State& state) {
  auto db = kiv::open_spool(fresh_agent(), g_home);
  if (!db) return die(state, db.error());
  for (auto _ : state)
    if (kept_take(*db) != 0) return state.SkipWithError("take failed");
  state.SetItemsProcessed(state.iterations());
}

// spool_message as the engine runs it: open, insert, close. Argument 1 keeps
// a second, idle connection open meanwhile, as a listener with the keep-alive
// does, so that the close is not the last one.
void BM_SpoolInsertPerOperation(benchmark::State& state) {
  std::string agent = fresh_agent();
  std::optional<kiv::Database> idle;
  if (state.range(0) == 1) {
    auto db = kiv::open_spool(agent, g_home);
    if (!db) return die(state, db.error());
    idle.emplace(std::move(*db));
  }
  for (auto _ : state)
    if (auto r = kiv::spool_message(agent, "sender", kBody, g_home); !r)
      return die(state, r.error());
  state.SetItemsProcessed(state.iterations());
}

// take_all_messages on an empty spool: the backlog check of every live
// message. Argument 1 as above.
void BM_SpoolTakeEmptyPerOperation(benchmark::State& state) {
  std::string agent = fresh_agent();
  std::optional<kiv::Database> idle;
  {
    auto first = kiv::open_spool(agent, g_home);  // creates the file
    if (!first) return die(state, first.error());
    if (state.range(0) == 1) idle.emplace(std::move(*first));
  }
  for (auto _ : state)
    if (auto r = kiv::take_all_messages(agent, g_home); !r) return die(state, r.error());
  state.SetItemsProcessed(state.iterations());
}

bool fill_registry() {
  static bool filled = false;
  if (filled) return true;
  for (int i = 0; i < kRegistryRows; ++i)
    if (!kiv::register_agent("agent-" + std::to_string(i), "127.0.0.1:" + std::to_string(40000 + i),
                             g_home))
      return false;
  filled = true;
  return true;
}

void BM_RegistryLookupPerOperation(benchmark::State& state) {
  if (!fill_registry()) return state.SkipWithError("registry fill failed");
  int i = 0;
  for (auto _ : state) {
    auto address = kiv::lookup_address("agent-" + std::to_string(i++ % kRegistryRows), g_home);
    if (!address) return state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(address);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RegistryLookupKeptConnection(benchmark::State& state) {
  if (!fill_registry()) return state.SkipWithError("registry fill failed");
  auto db = kiv::open_registry(g_home);
  if (!db) return die(state, db.error());
  int i = 0;
  for (auto _ : state) {
    auto stmt = db->prepare(kLookupAddress);
    if (!stmt || !stmt->bind_text(1, "agent-" + std::to_string(i++ % kRegistryRows)))
      return state.SkipWithError("prepare failed");
    auto step = stmt->step();
    if (!step || *step != kiv::StepResult::row) return state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(stmt->column_text(0));
  }
  state.SetItemsProcessed(state.iterations());
}

// One loopback connection accepted and closed, with (argument 1) or without
// the check of the peer's owner that the listener makes on every accepted
// connection. The client ends each connection with a reset, so that the
// thousands of iterations leave no socket in TIME_WAIT to swell the
// machine's TCP table, which the check reads and the later figures pay for.
void BM_AcceptLoopback(benchmark::State& state) {
  auto listening = kiv::platform::listen_loopback(128);
  if (!listening) return die(state, listening.error());
  auto text = kiv::platform::local_address(*listening);
  if (!text) return die(state, text.error());
  auto address = kiv::platform::parse_socket_address(*text);
  for (auto _ : state) {
    auto client = kiv::platform::connect_to(*address, std::chrono::seconds(2));
    if (!client) return die(state, client.error());
    auto accepted = kiv::platform::accept_connection(*listening);
    if (!accepted) return die(state, accepted.error());
    if (state.range(0) == 1) benchmark::DoNotOptimize(kiv::platform::peer_is_same_user(*accepted));
    kiv::platform::close_with_reset(*client);
  }
  state.SetItemsProcessed(state.iterations());
}

// A 16 MiB body, the largest frame a listener accepts, made only of the
// characters an EVENT body escapes, against a plain copy of as many bytes:
// rendering must stay a small multiple of the copy (linear), however many
// characters need escaping. One item is one whole body.
constexpr std::size_t kLargeBody = std::size_t{16} << 20;

std::string markup_body() {
  constexpr std::string_view kMarkup = "&<>\"\n";
  std::string body;
  body.reserve(kLargeBody);
  while (body.size() < kLargeBody) body += kMarkup[body.size() % kMarkup.size()];
  return body;
}

void BM_RenderEventEscaped(benchmark::State& state) {
  const kiv::Message message{"peer", markup_body()};
  for (auto _ : state) benchmark::DoNotOptimize(kiv::dorv::render_event("me", message));
  state.SetItemsProcessed(state.iterations());  // one item: one body
}

void BM_CopyPlainBody(benchmark::State& state) {
  const std::string body(kLargeBody, 'a');
  for (auto _ : state) {
    std::string copy = body;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());  // one item: one body
}

BENCHMARK(BM_SpoolInsertKeptConnection)->UseRealTime();
BENCHMARK(BM_SpoolTakeKeptConnection)->UseRealTime();
BENCHMARK(BM_SpoolTakeEmptyKeptConnection)->UseRealTime();
BENCHMARK(BM_SpoolInsertPerOperation)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_SpoolTakeEmptyPerOperation)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RegistryLookupPerOperation)->UseRealTime();
BENCHMARK(BM_RegistryLookupKeptConnection)->UseRealTime();
BENCHMARK(BM_AcceptLoopback)->Arg(0)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_AcceptLoopback)->Arg(1)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_RenderEventEscaped)->UseRealTime();
BENCHMARK(BM_CopyPlainBody)->UseRealTime();

fs::path make_scratch() {
  fs::path base = fs::temp_directory_path();
  if (auto given = kiv::platform::get_env("KIV_HOME"); given && !given->empty()) base = *given;
  fs::path dir = base / ("micro-" + std::to_string(kiv::platform::current_pid()));
  fs::create_directories(dir);
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  fs::path scratch = make_scratch();
  kiv::platform::set_env("KIV_HOME", scratch.string());
  g_home = kiv::Home{scratch};
  fs::create_directories(kiv::dorvery_dir(g_home));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}

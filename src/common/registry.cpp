#include "common/registry.h"

#include <utility>

#include "common/home_paths.h"
#include "common/trace.h"
#include "platform/process.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";
// Recorded once the table exists, so that later opens skip its create.
constexpr int64_t kSchemaVersion = 1;
constexpr std::string_view kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kForgetAddress = "DELETE FROM agents WHERE address = ?1 AND id <> ?2";
constexpr std::string_view kLookupAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kLookupPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kLookupEntry = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view kUnregister = "DELETE FROM agents WHERE id = ?1";
// The clean-up of a dead listener's row removes that row only: a listener of
// the same agent that registered meanwhile keeps its own.
constexpr std::string_view kUnregisterDead = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";
constexpr std::string_view kListAgents = "SELECT id, address, pid, started FROM agents ORDER BY id";

// Runs `read` (Database& -> Result<...>) on a read-only connection: it never
// creates, checkpoints or removes the write-ahead files, which a listener's
// kept connection holds in place. Where that connection cannot read (no file
// or no table yet, write-ahead files it may not create, a journal to roll
// back), `read` runs again on a full open, which sets the file up as every
// writer does, so a look-up answers wherever it answered before.
template <typename Read>
auto read_registry(const Home& home, Read read) -> decltype(read(std::declval<Database&>())) {
  if (auto db = Database::open_read_only(registry_path(home)))
    if (auto got = read(*db)) return got;
  KIV_TRY_ASSIGN(auto db, open_registry(home));
  return read(db);
}

// Runs `sql` with ?1 = agent id on `db` and reads column 0 of its one row
// with `read`: absent when there is no row, an error when it cannot be read.
template <typename Read>
auto read_one(Database& db, std::string_view sql, std::string_view agent_id, Read read)
    -> Result<decltype(read(std::declval<Statement&>()))> {
  using Found = decltype(read(std::declval<Statement&>()));
  KIV_TRY_ASSIGN(auto stmt, db.prepare(sql));
  KIV_TRY(stmt.bind_text(1, agent_id));
  KIV_TRY_ASSIGN(auto stepped, stmt.step());
  if (stepped != StepResult::row) return Found{};
  return read(stmt);
}

auto read_address(Statement& stmt) { return stmt.column_text(0); }
auto read_pid(Statement& stmt) { return stmt.column_uint32(0); }

// Address and pid of the agent's row in one statement; a pid that cannot be
// read is absent, as lookup_pid answers it.
[[nodiscard]] Result<RegistryEntry> read_entry(Database& db, std::string_view agent_id) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kLookupEntry));
  KIV_TRY(stmt.bind_text(1, agent_id));
  KIV_TRY_ASSIGN(auto stepped, stmt.step());
  if (stepped != StepResult::row) return RegistryEntry{};
  return RegistryEntry{stmt.column_text(0), stmt.column_uint32(1)};
}

// read_one on a registry connection; every failure, and no row, reads as
// absent.
template <typename Read>
auto lookup_one(std::string_view sql, std::string_view agent_id, const Home& home, Read read)
    -> decltype(read(std::declval<Statement&>())) {
  auto found = read_registry(home, [&](Database& db) { return read_one(db, sql, agent_id, read); });
  return found ? *found : decltype(read(std::declval<Statement&>())){};
}

// Every row of the agents table, ordered by id.
[[nodiscard]] Result<std::vector<RegistryRow>> read_rows(Database& db) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kListAgents));
  std::vector<RegistryRow> rows;
  for (;;) {
    KIV_TRY_ASSIGN(auto stepped, stmt.step());
    if (stepped == StepResult::done) return rows;
    auto id = stmt.column_text(0);
    auto address = stmt.column_text(1);
    auto started = stmt.column_text(3);
    // Text columns this system did not write leave the row out; a pid that
    // is no process id is shown as absent.
    if (!id || !address || !started) continue;
    rows.push_back(
        {std::move(*id), std::move(*address), stmt.column_uint32(2), std::move(*started)});
  }
}

}  // namespace

Result<Database> open_registry(const Home& home) {
  KIV_TRY_ASSIGN(auto db, Database::open(registry_path(home)));
  KIV_TRY(db.use_connection_settings());
  // The registry names running listeners only: after a crash of the machine
  // none of them runs, and each that starts registers anew. So its commits
  // are not flushed to disk one by one (in WAL mode NORMAL still keeps the
  // file whole; only the last commits before a power loss may be missing).
  KIV_TRY(db.exec("PRAGMA synchronous=NORMAL"));
  if (auto version = db.schema_version(); version && *version == kSchemaVersion) return db;
  KIV_TRY(db.exec(kCreateAgents));
  (void)db.set_schema_version(kSchemaVersion);  // a saving only; tried again next open
  return db;
}

Result<> register_agent(std::string_view agent_id, std::string_view address, const Home& home) {
  KIV_TRY_ASSIGN(auto db, open_registry(home));
  // A row of another agent that names this address is left over from a
  // listener that died: the port is ours now, and its messages are not.
  KIV_TRY_ASSIGN(auto stale, db.prepare(kForgetAddress));
  KIV_TRY(stale.bind_text(1, address));
  KIV_TRY(stale.bind_text(2, agent_id));
  KIV_TRY(stale.run());
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kRegister));
  KIV_TRY(stmt.bind_text(1, agent_id));
  KIV_TRY(stmt.bind_text(2, address));
  KIV_TRY(stmt.bind_int64(3, platform::current_pid()));
  KIV_TRY(stmt.bind_text(4, pacific_stamp()));
  return stmt.run();
}

std::optional<std::string> lookup_address(std::string_view agent_id, const Home& home) {
  return lookup_one(kLookupAddress, agent_id, home, read_address);
}

std::optional<uint32_t> lookup_pid(std::string_view agent_id, const Home& home) {
  return lookup_one(kLookupPid, agent_id, home, read_pid);
}

RegistryEntry lookup_entry(std::string_view agent_id, const Home& home) {
  auto entry = read_registry(home, [&](Database& db) { return read_entry(db, agent_id); });
  return entry ? *entry : RegistryEntry{};
}

Result<> unregister_agent(std::string_view agent_id, const Home& home) {
  KIV_TRY_ASSIGN(auto db, open_registry(home));
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kUnregister));
  KIV_TRY(stmt.bind_text(1, agent_id));
  return stmt.run();
}

Result<> unregister_dead_agent(std::string_view agent_id, uint32_t pid, const Home& home) {
  KIV_TRY_ASSIGN(auto db, open_registry(home));
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kUnregisterDead));
  KIV_TRY(stmt.bind_text(1, agent_id));
  KIV_TRY(stmt.bind_int64(2, pid));
  return stmt.run();
}

Result<bool> is_registered(Database& db, std::string_view agent_id, std::string_view address,
                           uint32_t pid) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kLookupEntry));
  KIV_TRY(stmt.bind_text(1, agent_id));
  KIV_TRY_ASSIGN(auto stepped, stmt.step());
  if (stepped != StepResult::row) return false;
  return stmt.column_text(0) == address && stmt.column_uint32(1) == pid;
}

Result<std::vector<RegistryRow>> list_agents(const Home& home) {
  return read_registry(home, read_rows);
}

}  // namespace kiv

#include "common/spool.h"

#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "common/home_paths.h"
#include "common/markers.h"
#include "common/wall_clock.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";

// Files made before delivered and deferred existed gain them here. On a current
// file both fail with "duplicate column name", which is the normal outcome.
constexpr std::string_view kMigrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

// The schema version recorded once the create statement and both migrations
// have run, so that later opens skip them. Compiling a statement that names
// both late columns proves the migrations took before it is recorded.
constexpr int64_t kSchemaVersion = 1;
constexpr std::string_view kLateColumns = "SELECT delivered, deferred FROM messages";

constexpr std::string_view kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kSelectUndelivered =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectUndeliveredWithTimes =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectPendingWithTimes =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC";
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

[[nodiscard]] Result<> ensure_perch(const fs::path& perch) {
  std::error_code ec;
  if (fs::exists(perch, ec)) return {};
  if (auto made = platform::create_private_directories(perch); !made)
    return fail(Error::io("Cannot create perch " + platform::path_to_utf8_lossy(perch) + ": " +
                          made.error().message));
  return {};
}

// Reads every row of `select` (columns id, from_id, body and, when
// `with_time`, created_at). A row whose columns do not convert is left out; a
// failed step ends the list there. Both leave those rows undelivered.
[[nodiscard]] Result<std::vector<SpoolRow>> read_rows(Database& db, std::string_view select,
                                                      bool with_time) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare(select));
  std::vector<SpoolRow> rows;
  for (;;) {
    auto stepped = stmt.step();
    if (!stepped || *stepped == StepResult::done) break;
    auto id = stmt.column_int64(0);
    auto from_id = stmt.column_text(1);
    auto body = stmt.column_text(2);
    std::optional<int64_t> created_at = with_time ? stmt.column_int64(3) : int64_t{0};
    if (!id || !from_id || !body || !created_at) continue;
    // Texts reach the agent's standard output, which carries only UTF-8: a
    // text column that holds other bytes is repaired with U+FFFD, as every
    // outside text the system shows is, rather than left pending for ever.
    rows.push_back({*id, utf8_lossy(*from_id), utf8_lossy(*body), *created_at});
  }
  return rows;
}

[[nodiscard]] Result<> mark_delivered(Database& db, int64_t id) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kMarkDelivered));
  KIV_TRY(stmt.bind_int64(1, id));
  return stmt.run();
}

// Opens the spool, purges it and reads the rows of `select`.
[[nodiscard]] Result<std::pair<Database, std::vector<SpoolRow>>> open_and_read(
    std::string_view agent_id, const Home& home, std::string_view select, bool with_time) {
  KIV_TRY_ASSIGN(auto db, open_spool(agent_id, home));
  KIV_TRY(purge_expired(db, unix_time_secs()));
  KIV_TRY_ASSIGN(auto rows, read_rows(db, select, with_time));
  return std::pair{std::move(db), std::move(rows)};
}

// The shape of every take: read all rows, mark each one delivered, and hand
// them out once the marks have committed. The read and the marks are one
// write transaction, so that two takers (the listener and "dorv inbox
// --take") never both hand out a row. When an update fails the take ends
// there: the rows marked before it are committed and handed out, the rest
// stay pending for the next take. Only a failure before any row was marked,
// or of the commit (which leaves every row pending), is an error.
template <typename Out, typename Render>
[[nodiscard]] Result<std::vector<Out>> take_rows(std::string_view agent_id, const Home& home,
                                                 std::string_view select, bool with_time,
                                                 Render render) {
  KIV_TRY_ASSIGN(auto db, open_spool(agent_id, home));
  // Closing the connection with the transaction open rolls it back.
  KIV_TRY(db.exec("BEGIN IMMEDIATE"));
  KIV_TRY(purge_expired(db, unix_time_secs()));
  KIV_TRY_ASSIGN(auto rows, read_rows(db, select, with_time));
  std::vector<Out> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    if (auto marked = mark_delivered(db, row.id); !marked) {
      if (out.empty()) return fail(marked.error());
      break;
    }
    out.push_back(render(row));
  }
  KIV_TRY(db.exec("COMMIT"));
  return out;
}

Message as_message(SpoolRow& row) { return {std::move(row.from_id), std::move(row.body)}; }

}  // namespace

Result<Database> open_spool(std::string_view agent_id, const Home& home) {
  auto perch = perch_dir(home, agent_id);
  KIV_TRY(ensure_perch(perch));
  KIV_TRY_ASSIGN(auto db, Database::open(spool_path(perch)));
  KIV_TRY(db.use_connection_settings());
  if (auto version = db.schema_version(); version && *version == kSchemaVersion) return db;
  KIV_TRY(db.exec(kCreateMessages));
  for (auto migration : kMigrations) (void)db.exec(migration);
  // Recording the version is only a saving for later opens: a file that
  // cannot take it now is made current again next time.
  if (db.prepare(kLateColumns)) (void)db.set_schema_version(kSchemaVersion);
  return db;
}

Result<> purge_expired(Database& db, int64_t now_secs) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kPurge));
  KIV_TRY(stmt.bind_int64(1, now_secs));
  return stmt.run();
}

namespace {

[[nodiscard]] Result<> insert_row(Database& db, std::string_view sender_id, std::string_view body) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kInsert));
  KIV_TRY(stmt.bind_text(1, sender_id));
  KIV_TRY(stmt.bind_text(2, body));
  KIV_TRY(stmt.bind_int64(3, unix_time_secs()));
  KIV_TRY(stmt.bind_int64(4, 0));  // rows of this system never expire
  return stmt.run();
}

}  // namespace

Result<> spool_message(std::string_view recipient_id, std::string_view sender_id,
                       std::string_view body, const Home& home) {
  KIV_TRY_ASSIGN(auto db, open_spool(recipient_id, home));
  KIV_TRY(insert_row(db, sender_id, body));
  set_has_messages(perch_dir(home, recipient_id));
  return {};
}

Result<> put_back_messages(std::string_view agent_id, const std::vector<Message>& messages,
                           const Home& home) {
  if (messages.empty()) return {};
  KIV_TRY_ASSIGN(auto db, open_spool(agent_id, home));
  for (const auto& message : messages) KIV_TRY(insert_row(db, message.from_id, message.body));
  set_has_messages(perch_dir(home, agent_id));
  return {};
}

Result<std::vector<Message>> take_pending_messages(std::string_view agent_id, const Home& home) {
  return take_rows<Message>(agent_id, home, kSelectPending, false, as_message);
}

Result<std::vector<Message>> take_all_messages(std::string_view agent_id, const Home& home) {
  return take_rows<Message>(agent_id, home, kSelectUndelivered, false, as_message);
}

Result<std::vector<TimedMessage>> take_messages_with_times(std::string_view agent_id,
                                                           const Home& home) {
  return take_rows<TimedMessage>(agent_id, home, kSelectUndeliveredWithTimes, true,
                                 [](SpoolRow& row) {
                                   return TimedMessage{as_message(row), row.created_at};
                                 });
}

Result<std::vector<SpoolRow>> take_pending_rows(std::string_view agent_id, const Home& home) {
  return take_rows<SpoolRow>(agent_id, home, kSelectPendingWithTimes, true,
                             [](SpoolRow& row) { return std::move(row); });
}

Result<int64_t> count_pending_messages(std::string_view agent_id, const Home& home,
                                       int64_t now_secs) {
  KIV_TRY_ASSIGN(auto db, open_spool(agent_id, home));
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kCountPending));
  KIV_TRY(stmt.bind_int64(1, now_secs));
  KIV_TRY_ASSIGN(auto stepped, stmt.step());
  auto count = stepped == StepResult::row ? stmt.column_int64(0) : std::nullopt;
  if (!count) return fail(Error::database("Pending count returned no integer"));
  return *count;
}

Result<std::vector<SpoolRow>> peek_messages(std::string_view agent_id, const Home& home) {
  KIV_TRY_ASSIGN(auto opened, open_and_read(agent_id, home, kSelectUndeliveredWithTimes, true));
  return std::move(opened.second);
}

Result<int64_t> spool_data_version(Database& kept) { return kept.pragma_integer("data_version"); }

}  // namespace kiv

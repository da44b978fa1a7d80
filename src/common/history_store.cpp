/*
 * Keeps a log of delivered messages in an SQLite file inside the perch folder. A writer calls open
 * first, then record, which only queues in memory, and flush, which writes the queue in one
 * transaction and deletes old or surplus rows when a purge is due. Until open succeeds there is no
 * connection, nothing is recorded and queries give zero or no rows. The free functions at the end
 * serve readers through a read-only connection of their own, so they see only what a flush has
 * committed.
 */
#include "common/history_store.h"

#include <charconv>
#include <utility>

#include "base/utf8.h"
#include "common/file_util.h"
#include "common/trace.h"
#include "platform/env.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// IF NOT EXISTS lets the same statements run on a new file and on an existing one. AUTOINCREMENT
// does not reuse ids, so they rise in the order of insertion, which kPurgeMany and kSelectSince
// rely on.
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS deliveries ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS deliveries_at ON deliveries (at);"
    "CREATE INDEX IF NOT EXISTS deliveries_from ON deliveries (from_id, at)";
constexpr std::string_view kInsert =
    "INSERT INTO deliveries (from_id, body, at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kPurgeOld = "DELETE FROM deliveries WHERE at < ?1";
// Keeps the newest ids: with a highest id of 1000 and a limit of 300, ids up to 700 go. Gaps in
// the ids leave fewer rows than the limit. On an empty table MAX gives NULL, so nothing matches.
constexpr std::string_view kPurgeMany =
    "DELETE FROM deliveries WHERE id <= (SELECT MAX(id) FROM deliveries) - ?1";
constexpr std::string_view kCountFrom =
    "SELECT COUNT(*) FROM deliveries WHERE from_id = ?1 AND at >= ?2";
constexpr std::string_view kSelectSince =
    "SELECT from_id, body, at FROM deliveries WHERE at >= ?1 ORDER BY id ASC";
constexpr std::string_view kHasTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'deliveries'";

// In seconds, like the times in the table.
constexpr int64_t kPurgeEvery = 3600;

[[nodiscard]] Result<int64_t> count_on(Database& db, std::string_view from_id, int64_t since) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kCountFrom));
  KIV_TRY(stmt.bind_text(1, from_id));
  KIV_TRY(stmt.bind_int64(2, since));
  KIV_TRY_ASSIGN(auto stepped, stmt.step());
  if (stepped != StepResult::row) return int64_t{0};
  return stmt.column_int64(0).value_or(0);
}

[[nodiscard]] Result<std::vector<HistoryRow>> rows_on(Database& db, int64_t since) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kSelectSince));
  KIV_TRY(stmt.bind_int64(1, since));
  std::vector<HistoryRow> rows;
  for (;;) {
    KIV_TRY_ASSIGN(auto stepped, stmt.step());
    if (stepped == StepResult::done) return rows;
    auto from_id = stmt.column_text(0);
    auto body = stmt.column_text(1);
    auto at = stmt.column_int64(2);
    // A row with an unreadable column is left out and does not end the reading.
    if (!from_id || !body || !at) continue;
    rows.push_back({utf8_lossy(*from_id), utf8_lossy(*body), *at});
  }
}

// A reader's connection, or none when the file or its table does not exist
// yet (nothing was delivered).
[[nodiscard]] Result<std::optional<Database>> open_for_reading(const fs::path& perch) {
  const fs::path file = history_path(perch);
  // No file is an answer, not an error: callers turn the empty optional into zero or no rows.
  if (!entry_exists(file)) return std::optional<Database>{};
  KIV_TRY_ASSIGN(auto db, Database::open_read_only(file));
  // The file can exist before its table, because the writer creates the table in a later step; a
  // query on `deliveries` would then fail.
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kHasTable));
  KIV_TRY_ASSIGN(auto stepped, stmt.step());
  if (stepped != StepResult::row || stmt.column_int64(0).value_or(0) == 0)
    return std::optional<Database>{};
  return std::optional<Database>{std::move(db)};
}

// Leaves the transaction to the caller. The first failure ends the loop with the earlier rows
// inserted but not committed, so flush can roll them back.
[[nodiscard]] Result<> insert_all(Database& db, const std::vector<HistoryRow>& rows) {
  for (const auto& row : rows) {
    KIV_TRY_ASSIGN(auto one, db.prepare(kInsert));
    KIV_TRY(one.bind_text(1, row.from_id));
    KIV_TRY(one.bind_text(2, row.body));
    KIV_TRY(one.bind_int64(3, row.at));
    KIV_TRY(one.run());
  }
  return {};
}

}  // namespace

int64_t history_retention_secs() {
  auto text = platform::get_env("KIV_HISTORY_DAYS");
  int64_t days = 0;
  if (text) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), days);
    // The number must fill the whole text: "7" gives 604800 seconds, while "7d", "0", a negative
    // number or one too large for 64 bits gives the default.
    if (ec != std::errc() || end != text->data() + text->size() || days < 1) days = 0;
  }
  if (days == 0) days = kHistoryDefaultDays;
  // The cap keeps the multiplication far from overflow: 36500 days are 3153600000 seconds, which
  // already needs more than 32 bits.
  constexpr int64_t kLongest = 100LL * 365;
  return (days > kLongest ? kLongest : days) * 86400;
}

fs::path history_path(const fs::path& perch) { return perch / "history.db"; }

void HistoryStore::open(const fs::path& perch, int64_t retention_secs, int64_t now) {
  retention_secs_ = retention_secs;
  // All steps share one result, so `db_` is set only once the connection, its settings and the
  // tables are ready.
  auto opened = [&]() -> Result<Database> {
    KIV_TRY_ASSIGN(auto db, Database::open(history_path(perch)));
    KIV_TRY(db.use_connection_settings());
    // A lost tail of the history after a crash of the machine is acceptable;
    // a delivery that waits for the disk is not.
    KIV_TRY(db.exec("PRAGMA synchronous = OFF"));
    KIV_TRY(db.exec(kCreate));
    db.keep_small();
    return db;
  }();
  if (!opened) {
    print_warning("The delivery history cannot be opened, so nothing is recorded: " +
                  opened.error().message);
    return;
  }
  db_.emplace(std::move(*opened));
  purge(now);
}

void HistoryStore::record(const Message& message, int64_t at) {
  // Without a database nothing is queued, so `pending_` cannot grow with rows that would never be
  // written.
  if (db_) pending_.push_back({message.from_id, message.body, at});
}

void HistoryStore::flush(int64_t now, bool force) {
  if (!db_) return;
  // Commits are grouped by the second: after one at 100, another call at 100 leaves a part-filled
  // batch queued, and a call at 101 writes it. Force or a full batch does not wait.
  const bool due = force || now > last_commit_ || pending_.size() >= kHistoryBatch;
  if (!pending_.empty() && due) {
    last_commit_ = now;
    // The queue is emptied before the write, so rows of a failed transaction are dropped with a
    // warning and not tried again.
    auto rows = std::exchange(pending_, {});
    auto committed = [&]() -> Result<> {
      KIV_TRY(db_->exec("BEGIN"));
      // SQLite does not nest transactions, so one left open here would make the next BEGIN fail.
      if (auto inserted = insert_all(*db_, rows); !inserted) {
        (void)db_->exec("ROLLBACK");
        return inserted;
      }
      return db_->exec("COMMIT");
    }();
    if (!committed)
      print_warning("Failed to record " + std::to_string(rows.size()) +
                    " delivered messages in the history: " + committed.error().message);
  }
  // Comes after the commit, so the rows just written count towards the limits. It also runs when
  // nothing was queued.
  if (now >= next_purge_) purge(now);
}

void HistoryStore::purge(int64_t now) {
  // Set before the deletions, so a purge that fails also waits for the next interval.
  next_purge_ = now + kPurgeEvery;
  if (!db_) return;
  // With one day of retention and `now` at 200000, rows before 113600 go. Age is applied first,
  // then the row limit; a failure in one does not keep the other from running.
  if (auto stmt = db_->prepare(kPurgeOld); stmt && stmt->bind_int64(1, now - retention_secs_))
    (void)stmt->run();
  if (auto stmt = db_->prepare(kPurgeMany); stmt && stmt->bind_int64(1, kHistoryMaxRows))
    (void)stmt->run();
}

int64_t HistoryStore::count_from(std::string_view from_id, int64_t since, int64_t now) {
  // Forced, because the query sees only rows in the table and messages just recorded may still be
  // queued.
  flush(now, true);
  if (!db_) return 0;
  auto count = count_on(*db_, from_id, since);
  return count ? *count : 0;
}

// Unlike count_from, this does not flush: rows still in `pending_` are not in the result. A failed
// query gives an empty list.
std::vector<HistoryRow> HistoryStore::rows_since(int64_t since) {
  if (!db_) return {};
  auto rows = rows_on(*db_, since);
  return rows ? std::move(*rows) : std::vector<HistoryRow>{};
}

// Passes errors on, where HistoryStore::count_from answers zero, so a reader can tell an
// unreadable history from an empty one.
Result<int64_t> count_history_from(const fs::path& perch, std::string_view from_id, int64_t since) {
  KIV_TRY_ASSIGN(auto db, open_for_reading(perch));
  if (!db) return int64_t{0};
  return count_on(*db, from_id, since);
}

Result<std::vector<HistoryRow>> read_history(const fs::path& perch, int64_t since) {
  KIV_TRY_ASSIGN(auto db, open_for_reading(perch));
  if (!db) return std::vector<HistoryRow>{};
  return rows_on(*db, since);
}

}  // namespace kiv

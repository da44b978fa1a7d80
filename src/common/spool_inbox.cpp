/*
 * Lists an agent's undelivered rows without marking, purging or creating anything. read_inbox
 * rules out a missing file and a missing table first, since both mean an empty inbox, and then
 * picks the query that fits the file's columns. read_rows turns the result into InboxRow values.
 */
#include "common/spool_inbox.h"

#include <utility>

#include "common/file_util.h"
#include "common/home_paths.h"
#include "common/sqlite_db.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHasMessages =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'";
constexpr std::string_view kSelectWaiting =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 "
    "ORDER BY id ASC";
// A spool from before the delivered and deferred columns: every row waits.
constexpr std::string_view kSelectWaitingOld =
    "SELECT id, from_id, body, created_at, 0 FROM messages ORDER BY id ASC";

[[nodiscard]] Result<bool> has_messages_table(Database& db) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kHasMessages));
  KIV_TRY_ASSIGN(auto stepped, stmt.step());
  return stepped == StepResult::row && stmt.column_int64(0).value_or(0) > 0;
}

// Rows whose columns do not convert are left out, as the takes do.
[[nodiscard]] Result<std::vector<InboxRow>> read_rows(Statement& stmt) {
  std::vector<InboxRow> rows;
  for (;;) {
    KIV_TRY_ASSIGN(auto stepped, stmt.step());
    if (stepped == StepResult::done) return rows;
    auto id = stmt.column_int64(0);
    auto from_id = stmt.column_text(1);
    auto body = stmt.column_text(2);
    auto created_at = stmt.column_int64(3);
    if (!id || !from_id || !body || !created_at) continue;
    // An empty optional compares unequal to 0, so a deferred value that is not an integer reads as
    // held, just as 1 and 2 do.
    rows.push_back(
        {{*id, std::move(*from_id), std::move(*body), *created_at}, stmt.column_int64(4) != 0});
  }
}

}  // namespace

Result<std::vector<InboxRow>> read_inbox(std::string_view agent_id, const Home& home) {
  const fs::path file = spool_path(perch_dir(home, agent_id));
  // A read-only open cannot create the file and would report an error for an agent that has no
  // spool yet.
  if (!entry_exists(file)) return std::vector<InboxRow>{};
  KIV_TRY_ASSIGN(auto db, Database::open_read_only(file));
  KIV_TRY_ASSIGN(auto has_table, has_messages_table(db));
  if (!has_table) return std::vector<InboxRow>{};
  auto stmt = db.prepare(kSelectWaiting);
  // SQLite resolves column names while preparing, so a file lacking delivered or deferred fails
  // here, before any row is read.
  if (!stmt) stmt = db.prepare(kSelectWaitingOld);
  if (!stmt) return fail(stmt.error());
  return read_rows(*stmt);
}

}  // namespace kiv

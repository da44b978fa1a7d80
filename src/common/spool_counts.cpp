/*
 * Stores held messages in an agent's spool as rows with deferred = 2, and takes out either those
 * or the other undelivered rows. Both takes share one path: open the spool, purge expired rows,
 * read the matches in id order, then mark each row delivered before handing it out.
 */
#include "common/spool_counts.h"

#include <string>

#include "base/utf8.h"
#include "common/home_paths.h"
#include "common/markers.h"
#include "common/wall_clock.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// A ttl_seconds of 0 keeps held rows out of the purge, which deletes only rows with a positive
// value. Being deferred, they are skipped by take_pending_messages and the pending count, but
// take_all_messages and peek_messages still see them.
constexpr std::string_view kInsertHeld =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, 0, 2)";
constexpr std::string_view kSelectHeld =
    "SELECT id, from_id, body, created_at FROM messages "
    "WHERE delivered = 0 AND deferred = 2 ORDER BY id ASC";
constexpr std::string_view kSelectHeldFrom =
    "SELECT id, from_id, body, created_at FROM messages "
    "WHERE delivered = 0 AND deferred = 2 AND from_id = ?1 ORDER BY id ASC";
constexpr std::string_view kSelectUnheld =
    "SELECT id, from_id, body, created_at FROM messages "
    "WHERE delivered = 0 AND deferred <> 2 ORDER BY id ASC";
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";

struct HeldRow {
  int64_t id = 0;
  TimedMessage message;
};

// Pass `from_id` only with a `select` that has a ?1 to bind. A row with a column that does not
// convert is skipped and stays undelivered; a failed step returns the rows read so far.
[[nodiscard]] Result<std::vector<HeldRow>> read_rows(Database& db, std::string_view select,
                                                     std::optional<std::string_view> from_id) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare(select));
  if (from_id) KIV_TRY(stmt.bind_text(1, *from_id));
  std::vector<HeldRow> rows;
  for (;;) {
    auto stepped = stmt.step();
    if (!stepped || *stepped == StepResult::done) return rows;
    auto id = stmt.column_int64(0);
    auto from = stmt.column_text(1);
    auto body = stmt.column_text(2);
    auto created_at = stmt.column_int64(3);
    if (!id || !from || !body || !created_at) continue;
    rows.push_back({*id, TimedMessage{{utf8_lossy(*from), utf8_lossy(*body)}, *created_at}});
  }
}

}  // namespace

// The caller supplies `created_at`, so a message can keep an earlier storing time. Unlike
// spool_message, this raises no has-messages marker.
Result<> hold_message(std::string_view agent_id, const Message& message, int64_t created_at,
                      const Home& home) {
  KIV_TRY_ASSIGN(auto db, open_spool(agent_id, home));
  KIV_TRY_ASSIGN(auto stmt, db.prepare(kInsertHeld));
  KIV_TRY(stmt.bind_text(1, message.from_id));
  KIV_TRY(stmt.bind_text(2, message.body));
  KIV_TRY(stmt.bind_int64(3, created_at));
  return stmt.run();
}

namespace {

// Reads the rows of `select`, then marks each delivered and hands it out
// once its update committed; a failed update ends the take there, and is
// an error only when no row was marked (the shape of every spool take).
[[nodiscard]] Result<std::vector<TimedMessage>> take_rows(std::string_view agent_id,
                                                          std::string_view select,
                                                          std::optional<std::string_view> from_id,
                                                          const Home& home) {
  KIV_TRY_ASSIGN(auto db, open_spool(agent_id, home));
  KIV_TRY(purge_expired(db, unix_time_secs()));
  KIV_TRY_ASSIGN(auto rows, read_rows(db, select, from_id));
  std::vector<TimedMessage> out;
  for (auto& row : rows) {
    auto stmt = db.prepare(kMarkDelivered);
    if (!stmt || !stmt->bind_int64(1, row.id) || !stmt->run()) {
      // If the third of five updates fails, the first two messages are returned and the other
      // three stay undelivered.
      if (out.empty()) return fail(Error::database("Cannot mark held messages delivered"));
      break;
    }
    out.push_back(std::move(row.message));
  }
  return out;
}

}  // namespace

Result<std::vector<TimedMessage>> take_held_messages(std::string_view agent_id,
                                                     std::optional<std::string_view> from_id,
                                                     const Home& home) {
  // An empty sender id is still a filter, matching rows stored with an empty from_id; only nullopt
  // takes every held row.
  return take_rows(agent_id, from_id ? kSelectHeldFrom : kSelectHeld, from_id, home);
}

Result<std::vector<Message>> take_unheld_messages(std::string_view agent_id, const Home& home) {
  KIV_TRY_ASSIGN(auto rows, take_rows(agent_id, kSelectUnheld, std::nullopt, home));
  // Copying each TimedMessage into a Message drops its created_at.
  return std::vector<Message>(rows.begin(), rows.end());
}

}  // namespace kiv

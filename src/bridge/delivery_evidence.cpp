/*
 * Counts the messages in an agent's spool and history that match a sender, a body and a starting
 * time. delivered_alike runs three queries through count_in, which opens the file read-only for
 * each, and combines the counts so that a message present in both files is not counted twice. A
 * query that fails ends the whole count with its error.
 */
#include "bridge/delivery_evidence.h"

#include <algorithm>
#include <filesystem>

#include "common/history_store.h"
#include "common/sqlite_db.h"

namespace kiv::bridge {

namespace {

// The count that `sql` (binding from, body and since as ?1 to ?3) gives on
// `file`; 0 when the file does not exist.
Result<int64_t> count_in(const std::filesystem::path& file, std::string_view sql,
                         std::string_view from, std::string_view body, int64_t since) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return int64_t{0};
  KIV_TRY_ASSIGN(auto db, Database::open_read_only(file));
  KIV_TRY_ASSIGN(auto stmt, db.prepare(sql));
  KIV_TRY(stmt.bind_text(1, from));
  KIV_TRY(stmt.bind_text(2, body));
  KIV_TRY(stmt.bind_int64(3, since));
  KIV_TRY(stmt.step());
  return stmt.column_int64(0).value_or(0);
}

}  // namespace

Result<int64_t> delivered_alike(const Home& home, std::string_view agent, std::string_view from,
                                std::string_view body, int64_t since) {
  const auto perch = perch_dir(home, agent);
  KIV_TRY_ASSIGN(auto spooled, count_in(spool_path(perch),
                                        "SELECT count(*) FROM messages WHERE from_id = ?1"
                                        " AND body = ?2 AND created_at >= ?3",
                                        from, body, since));
  KIV_TRY_ASSIGN(auto waiting, count_in(spool_path(perch),
                                        "SELECT count(*) FROM messages WHERE from_id = ?1"
                                        " AND body = ?2 AND created_at >= ?3 AND delivered = 0",
                                        from, body, since));
  KIV_TRY_ASSIGN(auto written, count_in(history_path(perch),
                                        "SELECT count(*) FROM deliveries WHERE from_id = ?1"
                                        " AND body = ?2 AND at >= ?3",
                                        from, body, since));
  // With 3 rows spooled, 1 of them waiting, and 4 in the history, this is max(3, 4 + 1) = 5. With
  // the same spool and an empty history it is max(3, 0 + 1) = 3.
  return std::max(spooled, written + waiting);
}

}  // namespace kiv::bridge

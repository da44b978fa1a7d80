// The delivery history of one agent: perch/history.db, a SQLite file of its
// own beside the spool that records every message the agent's listener wrote
// to the agent, with the time it did so.
//
// The listener is the only writer. It keeps one connection for its life,
// collects what it delivers in memory while it writes to the agent and
// commits what collected in one transaction at most once a second (or every
// kHistoryBatch rows, and at the listener's end), with synchronous=OFF, so
// no write to the agent waits for the disk and a burst of messages costs one
// commit. Rows older
// than the retention are removed when the writer opens the file and once an
// hour after; the newest kHistoryMaxRows rows are kept at most. Readers
// (`dorv history`, another agent's listener counting a conversation) open the
// file read-only and take no lock a writer waits for (WAL). Owned by one
// thread; each reader opens its own connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/message.h"
#include "common/sqlite_db.h"

namespace kiv {

// How long rows are kept unless KIV_HISTORY_DAYS says otherwise.
inline constexpr int64_t kHistoryDefaultDays = 30;
// The most rows a history keeps, whatever their age.
inline constexpr int64_t kHistoryMaxRows = 100'000;
// The most rows collected before they are committed.
inline constexpr std::size_t kHistoryBatch = 512;

// One delivered message and when it was written to the agent.
struct HistoryRow {
  std::string from_id;
  std::string body;
  int64_t at = 0;
};

// The retention in seconds: KIV_HISTORY_DAYS (whole days, at least 1) when it
// is set to a number, else kHistoryDefaultDays.
int64_t history_retention_secs();

std::filesystem::path history_path(const std::filesystem::path& perch);

class HistoryStore {
 public:
  HistoryStore() = default;
  // Opens (creating) perch/history.db for writing and removes rows older than
  // `now - retention_secs`. A store that cannot be opened records nothing; a
  // warning says so once.
  void open(const std::filesystem::path& perch, int64_t retention_secs, int64_t now);
  bool is_open() const { return db_.has_value(); }

  // Collects one delivered message; nothing touches the disk yet.
  void record(const Message& message, int64_t at);
  // Commits what was collected in one transaction when `force`, when a
  // second has passed since the last commit or kHistoryBatch rows wait; and
  // the hourly purge when it is due. What cannot be committed is dropped
  // with a warning: the history is a record, never a queue.
  void flush(int64_t now, bool force = false);

  // Messages from `from_id` recorded at or after `since`, on the writer's own
  // connection (flushes first); 0 when the store is closed.
  int64_t count_from(std::string_view from_id, int64_t since, int64_t now);
  // The deliveries recorded at or after `since` (senders and times), oldest
  // first, for seeding the flood window at start.
  std::vector<HistoryRow> rows_since(int64_t since);

 private:
  void purge(int64_t now);

  std::optional<Database> db_;
  std::vector<HistoryRow> pending_;
  int64_t retention_secs_ = kHistoryDefaultDays * 86400;
  int64_t next_purge_ = 0;
  int64_t last_commit_ = 0;
};

// Read-only looks at another process's history file. A missing file reads as
// empty; an error when it exists but cannot be read.
[[nodiscard]] Result<int64_t> count_history_from(const std::filesystem::path& perch,
                                                 std::string_view from_id, int64_t since);
[[nodiscard]] Result<std::vector<HistoryRow>> read_history(const std::filesystem::path& perch,
                                                           int64_t since);

}  // namespace kiv

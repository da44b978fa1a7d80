// The message spool of one agent: perch/spool.db, a SQLite queue of texts
// addressed to the agent.
//
// Every operation opens its own connection (WAL journal, busy timeout 5000 ms),
// runs its statements without an explicit transaction and closes it before
// returning. Errors carry SQLite's or the file system's text. Several processes
// may use one spool at once; only the owning listener takes messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/message.h"
#include "common/sqlite_db.h"

namespace kiv {

struct SpoolRow {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
};

// A taken message with the time its row was stored.
struct TimedMessage : Message {
  int64_t created_at = 0;
};

// Creates the perch when missing, opens spool.db, sets the pragmas, creates and
// migrates the schema.
Result<Database> open_spool(std::string_view agent_id, const std::filesystem::path& dorvery);
Result<> purge_expired(Database& db);

// Inserts one row (never expiring, not deferred) and raises the recipient's
// has-messages marker.
Result<> spool_message(std::string_view recipient_id, std::string_view sender_id,
                       std::string_view body, const std::filesystem::path& dorvery);

// The take operations read all matching rows first, then mark each delivered
// and only then hand it out, sender id and body as stored. When marking a row
// fails, the rows marked before it are returned and the rest stay pending;
// the error is returned only when no row could be marked.
// Text columns that are not valid UTF-8 are read with every ill-formed
// sequence replaced by U+FFFD (here and in peek_messages).
Result<std::vector<Message>> take_pending_messages(std::string_view agent_id,
                                                   const std::filesystem::path& dorvery);
Result<std::vector<Message>> take_all_messages(std::string_view agent_id,
                                               const std::filesystem::path& dorvery);
Result<std::vector<TimedMessage>> take_messages_with_times(std::string_view agent_id,
                                                           const std::filesystem::path& dorvery);
Result<int64_t> count_pending_messages(std::string_view agent_id,
                                       const std::filesystem::path& dorvery);
// The undelivered rows, unmarked.
Result<std::vector<SpoolRow>> peek_messages(std::string_view agent_id,
                                            const std::filesystem::path& dorvery);

// Whole seconds since 1970 by the system clock ("System clock before UNIX
// epoch" stops).
int64_t unix_time_secs();

// A cheap fingerprint of the spool's files (size and modification time of
// spool.db and spool.db-wal), read without opening the database. Every insert
// changes it. nullopt when spool.db does not exist.
//
// File times are coarse (a few milliseconds on Linux, more elsewhere), so a
// second write soon after the first may leave time and size as they were. A
// stamp taken while a file's time is that recent is therefore marked racy: it
// carries a serial of its own and equals no other stamp, so a caller that
// skips work on an unchanged stamp looks again.
struct SpoolFilesStamp {
  std::optional<std::filesystem::file_time_type> db_time, wal_time;
  std::uintmax_t db_size = 0, wal_size = 0;
  std::uint64_t racy_serial = 0;  // 0 when no file was written recently
  bool operator==(const SpoolFilesStamp&) const = default;
};
std::optional<SpoolFilesStamp> spool_files_stamp(std::string_view agent_id,
                                                 const std::filesystem::path& dorvery);

}  // namespace kiv

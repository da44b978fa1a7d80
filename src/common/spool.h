// The message spool of one agent: perch/spool.db, a SQLite queue of texts
// addressed to the agent.
//
// Every operation opens its own connection (WAL journal, busy timeout 5000 ms)
// and closes it before returning; only the takes run their statements in one
// explicit transaction. Errors carry SQLite's or the file system's text.
// Several processes may use one spool at once; the owning listener and
// "dorv inbox --take" take messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/home_paths.h"
#include "common/message.h"
#include "common/sqlite_db.h"
#include "common/wall_clock.h"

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
[[nodiscard]] Result<Database> open_spool(std::string_view agent_id, const Home& home);
// Removes the rows whose time to live had passed at `now_secs`.
[[nodiscard]] Result<> purge_expired(Database& db, int64_t now_secs);

// Inserts one row (never expiring, not deferred) and raises the recipient's
// has-messages marker.
[[nodiscard]] Result<> spool_message(std::string_view recipient_id, std::string_view sender_id,
                                     std::string_view body, const Home& home);

// Puts messages that were taken but never reached the agent back as pending
// rows, in their order, each with the sender id and body as the take gave
// them (so that read_spooled shows them as before). Stops at the first row
// that cannot be stored and returns its error; the rows before it stay.
[[nodiscard]] Result<> put_back_messages(std::string_view agent_id,
                                         const std::vector<Message>& messages, const Home& home);

// The take operations read all matching rows first, then mark each delivered
// and only then hand it out, sender id and body as stored. The read and the
// marks are one transaction, so that takes racing on one spool (the
// listener's and "dorv inbox --take") hand each row out once. When marking a
// row fails, the rows marked before it are returned and the rest stay
// pending; the error is returned only when no row could be marked or the
// marks could not be committed.
// Text columns that are not valid UTF-8 are read with every ill-formed
// sequence replaced by U+FFFD (here and in peek_messages).
[[nodiscard]] Result<std::vector<Message>> take_pending_messages(std::string_view agent_id,
                                                                 const Home& home);
[[nodiscard]] Result<std::vector<Message>> take_all_messages(std::string_view agent_id,
                                                             const Home& home);
[[nodiscard]] Result<std::vector<TimedMessage>> take_messages_with_times(std::string_view agent_id,
                                                                         const Home& home);
// take_pending_messages, with each row's id and storing time.
[[nodiscard]] Result<std::vector<SpoolRow>> take_pending_rows(std::string_view agent_id,
                                                              const Home& home);
// The pending rows whose time to live had not passed at `now_secs`.
[[nodiscard]] Result<int64_t> count_pending_messages(std::string_view agent_id, const Home& home,
                                                     int64_t now_secs);
// The undelivered rows, unmarked.
[[nodiscard]] Result<std::vector<SpoolRow>> peek_messages(std::string_view agent_id,
                                                          const Home& home);

// The data version of `kept`, a connection to a spool that its owner holds
// open: it moves whenever another connection has committed a change since the
// previous look, and never for the commits of `kept` itself. Equal values
// read on the same connection mean no other connection wrote in between. An
// error when the database cannot be read. Same thread as `kept`.
[[nodiscard]] Result<int64_t> spool_data_version(Database& kept);

}  // namespace kiv

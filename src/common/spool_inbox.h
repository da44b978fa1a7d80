// A look into an agent's spool that changes nothing: the messages waiting
// there, for "dorv inbox", "dorv agents" and the nudge between tool calls.
//
// The spool is opened read-only, is never created, and its
// rows are read in one statement, so the listener's own writes wait for
// nothing longer than that read. Thread-safe: one connection per call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/home_paths.h"
#include "common/spool.h"

namespace kiv {

// An undelivered row of the spool and whether it is held (deferred: kept
// back from pending deliveries).
struct InboxRow : SpoolRow {
  bool held = false;
};

// The undelivered rows of dorvery/<agent>/spool.db, oldest first. An empty
// list when the agent has no spool (or no messages table) yet; an error
// carrying SQLite's text when the file cannot be read. A spool made before
// the delivered and deferred columns existed reads every row as pending.
[[nodiscard]] Result<std::vector<InboxRow>> read_inbox(std::string_view agent_id, const Home& home);

// What waits in an agent's spool past row `after_id`, for the nudge.
struct InboxSince {
  std::vector<InboxRow> rows;  // undelivered and not held, id > after_id, oldest first
  int64_t last_id = 0;         // the highest id of any row, delivered or not; 0 when none
};

// The rows of read_inbox that are not held and come after `after_id`, and the
// file's highest row id, from one read-only connection. When that id is lower
// than `after_id` the spool was made anew (its ids begin again at 1), and
// every waiting row counts. Errors as read_inbox.
[[nodiscard]] Result<InboxSince> read_inbox_since(std::string_view agent_id, const Home& home,
                                                  int64_t after_id);

}  // namespace kiv

// A look into an agent's spool that changes nothing: the messages waiting
// there, for "dorv inbox" and "dorv agents".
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

#include "common/error.h"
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
[[nodiscard]] Result<std::vector<InboxRow>> read_inbox(std::string_view agent_id,
                                                       const std::filesystem::path& dorvery);

}  // namespace kiv

// The bridge's own database, home/bridge/bridge.db: the outbox of messages
// for other sites that no broker took yet (written by senders, emptied in
// order by the bridge), and the ids of the messages the bridge has stored
// here, so that a redelivered message is stored once.
//
// Each call runs on the connection it is given (open_bridge_db: WAL, busy
// timeout 5000 ms). Thread-safe as the connection is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/nats_client.h"
#include "common/home_paths.h"
#include "common/sqlite_db.h"

namespace kiv::bridge {

// home/bridge: the database, the bridge's lock, status and log.
std::filesystem::path bridge_dir(const Home& home);

// Opens (creating the folder, the file and its tables when missing).
[[nodiscard]] Result<Database> open_bridge_db(const Home& home);

struct QueuedMessage {
  int64_t seq = 0;
  OutgoingMessage message;
};

[[nodiscard]] Result<> enqueue_outgoing(Database& db, const OutgoingMessage& message,
                                        int64_t now_secs);
// The oldest `limit` queued messages, in the order they were queued.
[[nodiscard]] Result<std::vector<QueuedMessage>> outbox_front(Database& db, int limit);
[[nodiscard]] Result<> remove_outgoing(Database& db, int64_t seq);
[[nodiscard]] Result<int64_t> outbox_length(Database& db);

[[nodiscard]] Result<bool> was_stored(Database& db, const std::string& msg_id);
[[nodiscard]] Result<> remember_stored(Database& db, const std::string& msg_id, int64_t now_secs);
// Forgets the ids stored before `cutoff_secs`.
[[nodiscard]] Result<> forget_stored_before(Database& db, int64_t cutoff_secs);

// A new message id: the site and 128 random bits, unique across sites.
std::string new_message_id(const std::string& site);

}  // namespace kiv::bridge

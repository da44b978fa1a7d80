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
#include <string_view>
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

// What the bridge knows of one message id. A message is recorded as being
// stored before its local store starts and as stored once that committed;
// an id left `being_stored` says the bridge ended between the two.
enum class StoreRecord { unknown, being_stored, stored };

// The recipient, sender and body digest an id is recorded with, so that the
// bridge can tell after a crash which of several alike messages were stored.
struct StoreKey {
  std::string agent;
  std::string from;
  std::string digest;  // body_digest of the body
};

struct StoreState {
  StoreRecord record = StoreRecord::unknown;
  int64_t since = 0;  // when it was first recorded
};

[[nodiscard]] Result<StoreState> store_state(Database& db, const std::string& msg_id);
// Records `msg_id` as being stored (kept as it is when already recorded).
[[nodiscard]] Result<> begin_storing(Database& db, const std::string& msg_id, const StoreKey& key,
                                     int64_t now_secs);
// Records `msg_id` as stored, recorded before or not.
[[nodiscard]] Result<> remember_stored(Database& db, const std::string& msg_id, int64_t now_secs);
// How many other ids with the same key were recorded as stored at or after
// `since`.
[[nodiscard]] Result<int64_t> count_stored_alike(Database& db, const std::string& msg_id,
                                                 const StoreKey& key, int64_t since);
// Forgets the ids recorded before `cutoff_secs`.
[[nodiscard]] Result<> forget_stored_before(Database& db, int64_t cutoff_secs);

// A digest of a body (64-bit FNV-1a, in hex): the same on every build and
// platform, and no copy of the body in the bridge's file.
std::string body_digest(std::string_view body);

// A new message id: the site and 128 random bits, unique across sites.
std::string new_message_id(const std::string& site);

}  // namespace kiv::bridge

/*
 * Keeps the bridge's state in one SQLite database: a queue of outgoing messages and a record of
 * incoming message ids. Outgoing messages are enqueued, read in order from the front and removed
 * by sequence number. An incoming id is entered as unfinished by begin_storing() before the local
 * store and marked done by remember_stored() after it, so store_state() can tell a finished store
 * from an interrupted one. Database errors are passed to the caller as Result values.
 */
#include "bridge/bridge_db.h"

#include <random>

#include "platform/files.h"

namespace kiv::bridge {

namespace fs = std::filesystem;

namespace {

// AUTOINCREMENT keeps the number of a deleted row from being given out again, so removing by an
// old `seq` cannot hit a later message. The defaults in stored_ids let remember_stored() insert a
// finished row from an id and a time alone.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS outbox(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " msg_id TEXT NOT NULL UNIQUE, subject TEXT NOT NULL, sender TEXT NOT NULL,"
    " has_epoch INTEGER NOT NULL, epoch INTEGER NOT NULL, body TEXT NOT NULL,"
    " created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS stored_ids(msg_id TEXT PRIMARY KEY, stored_at INTEGER NOT NULL,"
    " agent TEXT NOT NULL DEFAULT '', from_id TEXT NOT NULL DEFAULT '',"
    " digest TEXT NOT NULL DEFAULT '', done INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX IF NOT EXISTS stored_ids_at ON stored_ids(stored_at);";
constexpr int64_t kSchemaVersion = 1;

}  // namespace

fs::path bridge_dir(const Home& home) { return home.dir / "bridge"; }

Result<Database> open_bridge_db(const Home& home) {
  KIV_TRY(platform::create_private_directories(bridge_dir(home)));
  KIV_TRY_ASSIGN(auto db, Database::open(bridge_dir(home) / "bridge.db"));
  KIV_TRY(db.use_connection_settings());
  // A commit is then in the write-ahead file when the call returns, safe from
  // a killed process, without waiting for the disk: the bridge records a
  // stored id right after the local store, and the shorter that step, the
  // narrower the window in which a crash makes a redelivery store again.
  KIV_TRY(db.exec("PRAGMA synchronous=NORMAL"));
  // A database already at this version skips the schema statements. Otherwise they run, harmlessly
  // if the tables exist; when setting the version fails, the next open simply runs them again.
  if (auto version = db.schema_version(); version && *version == kSchemaVersion) return db;
  KIV_TRY(db.exec(kSchema));
  (void)db.set_schema_version(kSchemaVersion);
  return db;
}

// A msg_id still in the queue is ignored and counts as success, so a repeated call neither
// duplicates the message nor changes its place. Once the row is removed, the same id can be queued
// again.
Result<> enqueue_outgoing(Database& db, const OutgoingMessage& m, int64_t now_secs) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare("INSERT OR IGNORE INTO outbox(msg_id, subject, sender,"
                                       " has_epoch, epoch, body, created_at)"
                                       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  KIV_TRY(stmt.bind_text(1, m.msg_id));
  KIV_TRY(stmt.bind_text(2, m.subject));
  KIV_TRY(stmt.bind_text(3, m.from));
  // The flag keeps a missing epoch apart from an epoch of 0, as both put 0 in the epoch column.
  KIV_TRY(stmt.bind_int64(4, m.epoch ? 1 : 0));
  KIV_TRY(stmt.bind_int64(5, m.epoch.value_or(0)));
  KIV_TRY(stmt.bind_text(6, m.body));
  KIV_TRY(stmt.bind_int64(7, now_secs));
  return stmt.run();
}

// Returns up to `limit` messages, oldest first, and leaves them queued until remove_outgoing() is
// called. An empty queue gives an empty vector; an error midway discards the rows already read.
Result<std::vector<QueuedMessage>> outbox_front(Database& db, int limit) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare("SELECT seq, msg_id, subject, sender, has_epoch, epoch, body"
                                       " FROM outbox ORDER BY seq LIMIT ?1"));
  KIV_TRY(stmt.bind_int64(1, limit));
  std::vector<QueuedMessage> out;
  for (;;) {
    KIV_TRY_ASSIGN(auto step, stmt.step());
    if (step != StepResult::row) return out;
    QueuedMessage q;
    q.seq = stmt.column_int64(0).value_or(0);
    q.message.msg_id = stmt.column_text(1).value_or("");
    q.message.subject = stmt.column_text(2).value_or("");
    q.message.from = stmt.column_text(3).value_or("");
    if (stmt.column_int64(4).value_or(0) != 0) q.message.epoch = stmt.column_int64(5).value_or(0);
    q.message.body = stmt.column_text(6).value_or("");
    out.push_back(std::move(q));
  }
}

Result<> remove_outgoing(Database& db, int64_t seq) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare("DELETE FROM outbox WHERE seq = ?1"));
  KIV_TRY(stmt.bind_int64(1, seq));
  return stmt.run();
}

Result<int64_t> outbox_length(Database& db) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare("SELECT count(*) FROM outbox"));
  KIV_TRY(stmt.step());
  return stmt.column_int64(0).value_or(0);
}

Result<StoreState> store_state(Database& db, const std::string& msg_id) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare("SELECT done, stored_at FROM stored_ids WHERE msg_id = ?1"));
  KIV_TRY(stmt.bind_text(1, msg_id));
  KIV_TRY_ASSIGN(auto step, stmt.step());
  // An id without a row yields the default StoreState, not an error.
  if (step != StepResult::row) return StoreState{};
  const bool done = stmt.column_int64(0).value_or(1) != 0;
  return StoreState{done ? StoreRecord::stored : StoreRecord::being_stored,
                    stmt.column_int64(1).value_or(0)};
}

// A repeated call for the same id changes nothing: the first time and key stay, and a row already
// done is not set back to unfinished.
Result<> begin_storing(Database& db, const std::string& msg_id, const StoreKey& key,
                       int64_t now_secs) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare("INSERT OR IGNORE INTO stored_ids(msg_id, stored_at, agent,"
                                       " from_id, digest, done) VALUES(?1, ?2, ?3, ?4, ?5, 0)"));
  KIV_TRY(stmt.bind_text(1, msg_id));
  KIV_TRY(stmt.bind_int64(2, now_secs));
  KIV_TRY(stmt.bind_text(3, key.agent));
  KIV_TRY(stmt.bind_text(4, key.from));
  KIV_TRY(stmt.bind_text(5, key.digest));
  return stmt.run();
}

// After begin_storing() only `done` changes, so the row keeps its original time and key. Without
// an earlier row, one is inserted as done with an empty key.
Result<> remember_stored(Database& db, const std::string& msg_id, int64_t now_secs) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare("INSERT INTO stored_ids(msg_id, stored_at) VALUES(?1, ?2)"
                                       " ON CONFLICT(msg_id) DO UPDATE SET done = 1"));
  KIV_TRY(stmt.bind_text(1, msg_id));
  KIV_TRY(stmt.bind_int64(2, now_secs));
  return stmt.run();
}

// Counts finished stores with the same agent, sender and digest from `since` on, that second
// included. The message's own id is left out, so it never counts as its own match.
Result<int64_t> count_stored_alike(Database& db, const std::string& msg_id, const StoreKey& key,
                                   int64_t since) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare("SELECT count(*) FROM stored_ids WHERE done = 1"
                                       " AND agent = ?1 AND from_id = ?2 AND digest = ?3"
                                       " AND stored_at >= ?4 AND msg_id <> ?5"));
  KIV_TRY(stmt.bind_text(1, key.agent));
  KIV_TRY(stmt.bind_text(2, key.from));
  KIV_TRY(stmt.bind_text(3, key.digest));
  KIV_TRY(stmt.bind_int64(4, since));
  KIV_TRY(stmt.bind_text(5, msg_id));
  KIV_TRY(stmt.step());
  return stmt.column_int64(0).value_or(0);
}

// Removes rows strictly older than the cutoff, finished or not. A forgotten id then looks to
// store_state() as if it had never arrived.
Result<> forget_stored_before(Database& db, int64_t cutoff_secs) {
  KIV_TRY_ASSIGN(auto stmt, db.prepare("DELETE FROM stored_ids WHERE stored_at < ?1"));
  KIV_TRY(stmt.bind_int64(1, cutoff_secs));
  return stmt.run();
}

// Mixes in each byte by XOR and then a multiplication that wraps at 64 bits, so byte order
// matters. Different bodies can share a digest, so equality is a strong hint and no proof.
std::string body_digest(std::string_view body) {
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : body) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filling from the right keeps leading zeros, so the digest always has 16 digits.
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<size_t>(i)] = kHex[hash & 0xF];
  return out;
}

// Appends 32 hexadecimal digits, four random words of eight digits each, to the site name and a
// hyphen.
std::string new_message_id(const std::string& site) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string id = site + "-";
  for (int i = 0; i < 4; ++i) {
    uint32_t word = random();
    for (int j = 0; j < 8; ++j, word >>= 4) id.push_back(kHex[word & 0xF]);
  }
  return id;
}

}  // namespace kiv::bridge

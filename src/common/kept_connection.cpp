#include "common/kept_connection.h"

#include <sqlite3.h>

#include <string>

namespace kiv {

namespace fs = std::filesystem;

KeptConnection::Files KeptConnection::files_now() const {
  const std::string base = file_.string();
  return {platform::file_identity(file_), platform::file_identity(fs::path(base + "-wal")),
          platform::file_identity(fs::path(base + "-shm"))};
}

bool KeptConnection::current() {
  if (!db_) return false;
  if (db_->file_has_moved() || files_now() != opened_) return false;
  return db_->schema_version().has_value();
}

// A kept connection never checkpoints, not even as the last one to close: a
// connection whose shared-memory file was removed under it reads a stale
// index of the write-ahead log, and a checkpoint from that index would reset
// the log and drop the frames that other connections committed since. The
// old connection closes before the new one opens: SQLite shares one mapping
// of the shared memory among a process's connections to a file, so a new
// connection opened beside the old one would read the stale index too.
bool KeptConnection::reopen() {
  close();
  if (!open_) return false;
  auto opened = open_();
  if (!opened) return false;
  sqlite3_db_config(opened->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  opened->keep_small();
  db_.emplace(std::move(*opened));
  // Recorded after the open, which made the side files where they were
  // missing.
  opened_ = files_now();
  return true;
}

Result<int64_t> KeptConnection::data_version() {
  if (!db_) return fail(Error::database("no kept connection"));
  if (!version_) {
    KIV_TRY_ASSIGN(auto stmt, db_->prepare("PRAGMA data_version"));
    version_.emplace(std::move(stmt));
  }
  Statement& stmt = *version_;
  stmt.reset();
  auto stepped = stmt.step();
  auto value = stepped && *stepped == StepResult::row ? stmt.column_int64(0) : std::nullopt;
  stmt.reset();
  if (!stepped) return fail(stepped.error());
  if (!value) return fail(Error::database("data_version returned no integer"));
  return *value;
}

}  // namespace kiv

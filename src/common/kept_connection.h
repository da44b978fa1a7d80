// A database connection that a listener holds open for its life (to its
// spool, to the registry), and the check that it still works on the file
// that other processes open at the same path.
//
// Other processes open and close their own connections to the same path. A
// kept connection whose main file, write-ahead log or shared-memory file was
// removed or replaced goes on reading the old one, which nobody writes any
// more; one whose file was overwritten in place cannot read it at all. SQLite
// reports the first case for the main file only (Database::file_has_moved),
// so the identities of all three files are recorded at the open and compared
// at each check. Owned by one thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.h"
#include "common/sqlite_db.h"
#include "platform/files.h"

namespace kiv {

class KeptConnection {
 public:
  using Opener = std::function<Result<Database>()>;

  KeptConnection() = default;
  // `file` is the database's path; `open` makes a connection to it with the
  // settings its owner uses (open_spool, open_registry). Nothing is opened yet.
  KeptConnection(std::filesystem::path file, Opener open)
      : file_(std::move(file)), open_(std::move(open)) {}

  // The held connection, or null when none is held (never opened, or the
  // last open failed).
  Database* get() { return db_ ? &*db_ : nullptr; }

  // Whether a connection is held, it still works on the files at the path
  // (none removed or replaced since the open) and its file reads as a
  // database. A few metadata reads and one read of the file's header.
  bool current();

  // Drops the held connection and opens one anew; whether one is held after.
  bool reopen();

  // Drops the held connection.
  void close() {
    version_.reset();
    db_.reset();
  }

  // PRAGMA data_version on the held connection, its statement prepared at
  // the first ask and kept with the connection; an error when none is held
  // or it cannot be read.
  [[nodiscard]] Result<int64_t> data_version();

 private:
  struct Files {
    std::optional<platform::FileIdentity> main, wal, shm;
    bool operator==(const Files&) const = default;
  };
  Files files_now() const;

  std::filesystem::path file_;
  Opener open_;
  std::optional<Database> db_;
  std::optional<Statement> version_;  // declared after db_: finalized first
  Files opened_;
};

}  // namespace kiv

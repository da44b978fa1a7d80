// A small RAII layer over SQLite's C API: a connection and prepared statements
// that always close, on every error path too.
//
// Errors are ErrorKind::database values carrying SQLite's message. A Database
// and its Statements belong to one thread (connections are opened with
// SQLITE_OPEN_NOMUTEX).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv {

class Statement;

class Database {
 public:
  // Opens `file` read-write, creating it, with URI names and no internal mutex.
  // The path is made absolute and passed as UTF-8, so it is never read as a
  // URI. The directory is not created.
  [[nodiscard]] static Result<Database> open(const std::filesystem::path& file);
  // Opens an existing `file` read-only (never created; the connection refuses
  // every write) with the 5000 ms busy timeout, for looks that must change
  // nothing.
  [[nodiscard]] static Result<Database> open_read_only(const std::filesystem::path& file);
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs a batch of statements (the schema, a migration, a pragma).
  [[nodiscard]] Result<> exec(std::string_view sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // The settings of every connection of this system, in this order:
  // journal_mode WAL, then busy_timeout 5000 ms. The first failure is returned.
  // A journal_mode switch that SQLite refuses as busy without waiting is tried
  // again for up to the same 5000 ms.
  [[nodiscard]] Result<> use_connection_settings();
  // The integer a pragma without arguments answers (`name` is one of the
  // system's own pragma names, never outside input); an error when it
  // answers none or cannot run.
  [[nodiscard]] Result<int64_t> pragma_integer(std::string_view name);
  // The schema version the file records (PRAGMA user_version; 0 until one is
  // set), and setting it. An error when the file cannot be read or written.
  [[nodiscard]] Result<int64_t> schema_version();
  [[nodiscard]] Result<> set_schema_version(int64_t version);
  // Whether the main file was removed or replaced since the connection
  // opened it (SQLITE_FCNTL_HAS_MOVED; one metadata read). False where the
  // system cannot tell, and on Windows, where an open file is not removed.
  bool file_has_moved();
  // Sizes the connection for a listener that holds it for hours and reads or
  // writes a few small rows now and then: the lookaside memory and page
  // cache that SQLite gives every connection for heavy work (some 100 kB
  // each) would otherwise stay resident for the listener's life. Best
  // effort: a connection whose lookaside is in use already keeps it.
  void keep_small();
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

enum class StepResult { row, done };

class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in "?1".
  [[nodiscard]] Result<> bind_text(int index, std::string_view value);
  [[nodiscard]] Result<> bind_int64(int index, int64_t value);

  [[nodiscard]] Result<StepResult> step();
  // Runs a statement that returns no rows to its end.
  [[nodiscard]] Result<> run();
  // Makes a stepped statement ready to run again, its bindings cleared, for
  // a statement that is kept and run many times.
  void reset();

  // Columns of the current row, by position. nullopt when the stored value
  // does not convert to the asked type.
  std::optional<int64_t> column_int64(int index) const;
  std::optional<uint32_t> column_uint32(int index) const;
  std::optional<std::string> column_text(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace kiv

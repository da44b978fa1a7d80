#include "common/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/path_text.h"

namespace kiv {

namespace {

constexpr int kBusyTimeoutMs = 5000;

Error database_error(sqlite3* db, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  return Error::database(std::move(text));
}

// The name handed to SQLite. Connections allow URI names, so a relative path
// such as "file:x.db" would be parsed as a URI; an absolute path never starts
// with "file:" (it starts with "/", a drive letter or "\\"), so making the path
// absolute keeps every path a plain file name.
[[nodiscard]] Result<std::string> sqlite_file_name(const std::filesystem::path& file) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(file, ec);
  if (ec)
    return fail(
        Error::io("Cannot resolve " + platform::path_to_utf8_lossy(file) + ": " + ec.message()));
  auto text = platform::path_to_utf8(absolute);
  if (!text)
    return fail(Error::invalid_argument("Database path is not valid Unicode: " +
                                        platform::path_to_utf8_lossy(absolute)));
  return *text;
}

// Switches the connection to WAL. On a file that is not yet in WAL mode the
// switch must upgrade a shared lock, and when another connection does the same
// at that moment SQLite answers "database is locked" at once, without waiting:
// a busy handler could deadlock there. Two agents spooling into a fresh spool
// would then lose a message, so the pragma is tried again for as long as the
// busy timeout would have waited. It holds no lock between tries.
[[nodiscard]] Result<> exec_journal_mode_wal(sqlite3* db) {
  auto deadline = platform::mono_now() + std::chrono::milliseconds(kBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    if ((rc & 0xFF) != SQLITE_BUSY || platform::mono_now() >= deadline)
      return fail(database_error(db, "Cannot set journal_mode"));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Settings of the library itself, made once before its first connection
// (later they would be refused). No connection gets a bulk of page slots at
// its first read: SQLite hands each one 20 pages (some 88 kB) at once by
// default, and fills them all, which a listener's three kept connections
// would carry for its whole life while they read a few pages each.
void configure_library() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& file) {
  configure_library();
  KIV_TRY_ASSIGN(auto name, sqlite_file_name(file));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      name.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite hands out a handle even when the open fails; it must still be closed.
  Database db(raw);
  if (rc != SQLITE_OK) return fail(database_error(raw, "Cannot open " + name));
  return db;
}

Database::~Database() {
  // close_v2 defers the close until the last statement is finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<> Database::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(Error::database(std::move(error)));
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  Statement statement(db_, stmt);
  if (rc != SQLITE_OK) return fail(database_error(db_, "Cannot prepare statement"));
  if (stmt == nullptr) return fail(Error::database("Cannot prepare statement: empty statement"));
  return statement;
}

Result<> Database::use_connection_settings() {
  KIV_TRY(exec_journal_mode_wal(db_));
  if (sqlite3_busy_timeout(db_, kBusyTimeoutMs) != SQLITE_OK)
    return fail(database_error(db_, "Cannot set busy_timeout"));
  return {};
}

Result<int64_t> Database::pragma_integer(std::string_view name) {
  KIV_TRY_ASSIGN(auto stmt, prepare("PRAGMA " + std::string(name)));
  KIV_TRY_ASSIGN(auto stepped, stmt.step());
  auto value = stepped == StepResult::row ? stmt.column_int64(0) : std::nullopt;
  if (!value) return fail(Error::database(std::string(name) + " returned no integer"));
  return *value;
}

Result<int64_t> Database::schema_version() { return pragma_integer("user_version"); }

Result<> Database::set_schema_version(int64_t version) {
  return exec("PRAGMA user_version=" + std::to_string(version));
}

bool Database::file_has_moved() {
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Result<> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT: SQLite copies the text, so the view need not outlive the bind.
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(database_error(db_, "Cannot bind parameter"));
  return {};
}

Result<> Statement::bind_int64(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
    return fail(database_error(db_, "Cannot bind parameter"));
  return {};
}

Result<StepResult> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::row;
  if (rc == SQLITE_DONE) return StepResult::done;
  return fail(database_error(db_, "Statement failed"));
}

Result<> Statement::run() {
  for (;;) {
    KIV_TRY_ASSIGN(auto stepped, step());
    if (stepped == StepResult::done) return {};
  }
}

void Statement::reset() {
  // A failed step's code comes back once more from the reset; step()
  // reported it already.
  (void)sqlite3_reset(stmt_);
  (void)sqlite3_clear_bindings(stmt_);
}

std::optional<int64_t> Statement::column_int64(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, index);
}

std::optional<uint32_t> Statement::column_uint32(int index) const {
  auto value = column_int64(index);
  if (!value || *value < 0 || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<std::string> Statement::column_text(int index) const {
  // Only TEXT values: a blob, a number or NULL where text belongs is a value
  // this system did not write.
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<Database> Database::open_read_only(const std::filesystem::path& file) {
  std::error_code ec;
  // An absolute name is never read as a URI (see Database::open).
  auto absolute = std::filesystem::absolute(file, ec);
  auto name = ec ? std::nullopt : platform::path_to_utf8(absolute);
  if (!name) return fail(Error::io("Cannot resolve " + platform::path_to_utf8_lossy(file)));
  configure_library();
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(name->c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);  // closes the handle SQLite gives even on failure
  if (rc != SQLITE_OK)
    return fail(Error::database("Cannot open " + *name + ": " +
                                (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory")));
  // The connection itself refuses every write (SQLITE_OPEN_READONLY), so no
  // query_only pragma needs parsing; the busy timeout goes through the API.
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK)
    return fail(database_error(raw, "Cannot set busy_timeout"));
  return db;
}

void Database::keep_small() {
  constexpr int kLookasideSlotSize = 128;
  constexpr int kLookasideSlots = 16;
  constexpr int kCachePages = 16;
  (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_LOOKASIDE, nullptr, kLookasideSlotSize,
                          kLookasideSlots);
  const std::string cache = "PRAGMA cache_size=" + std::to_string(kCachePages);
  (void)sqlite3_exec(db_, cache.c_str(), nullptr, nullptr, nullptr);
  (void)sqlite3_db_release_memory(db_);
}

}  // namespace kiv

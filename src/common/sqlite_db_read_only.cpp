// Read-only connections: a look at a database that another process owns.
#include <sqlite3.h>

#include <system_error>

#include "common/sqlite_db.h"
#include "platform/path_text.h"

namespace kiv {

Result<Database> Database::open_read_only(const std::filesystem::path& file) {
  std::error_code ec;
  // An absolute name is never read as a URI (see Database::open).
  auto absolute = std::filesystem::absolute(file, ec);
  auto name = ec ? std::nullopt : platform::path_to_utf8(absolute);
  if (!name) return fail(Error::io("Cannot resolve " + platform::path_to_utf8_lossy(file)));
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(name->c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);  // closes the handle SQLite gives even on failure
  if (rc != SQLITE_OK)
    return fail(Error::database("Cannot open " + *name + ": " +
                                (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory")));
  KIV_TRY(db.exec("PRAGMA query_only=1"));
  KIV_TRY(db.exec("PRAGMA busy_timeout=5000"));
  return db;
}

}  // namespace kiv

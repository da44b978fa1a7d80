// The floor of a registry look-up in a fresh process: the SQLite C API
// alone opens the file read-only, runs the one SELECT and closes it.
//
//   floor_lookup REGISTRY_FILE AGENT
//
// Exit codes: 0 the agent has an address, 1 it has none or SQLite failed
// (the reason on standard error), 2 usage.
#include <sqlite3.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "floor_lookup: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  int found = 0;
  if (sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &stmt, nullptr) ==
          SQLITE_OK &&
      sqlite3_bind_text(stmt, 1, argv[2], -1, SQLITE_STATIC) == SQLITE_OK)
    found = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr;
  else
    std::fprintf(stderr, "floor_lookup: %s\n", sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return found ? 0 : 1;
}

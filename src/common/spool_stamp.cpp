/*
 * Reads SQLite's data_version counter; a value means something only when compared with an earlier
 * one from the same kept connection.
 */
#include "common/spool.h"

namespace kiv {

Result<int64_t> spool_data_version(Database& kept) {
  auto stmt = kept.prepare("PRAGMA data_version");
  if (!stmt) return fail(stmt.error());
  auto stepped = stmt->step();
  if (!stepped) return fail(stepped.error());
  auto version = *stepped == StepResult::row ? stmt->column_int64(0) : std::nullopt;
  if (!version) return fail(Error::database("data_version returned no integer"));
  return *version;
}

}  // namespace kiv

#include "common/registry_reader.h"

#include "common/home_paths.h"

namespace kiv {

namespace {

constexpr std::string_view kLookupEntry = "SELECT address, pid FROM agents WHERE id = ?1";

}  // namespace

Result<RegistryEntry> RegistryReader::kept_look(std::string_view agent_id) {
  if (!lookup_) {
    KIV_TRY_ASSIGN(auto db, Database::open_read_only(registry_path(home_)));
    KIV_TRY_ASSIGN(auto stmt, db.prepare(kLookupEntry));
    db_.emplace(std::move(db));
    lookup_.emplace(std::move(stmt));
  }
  Statement& stmt = *lookup_;
  stmt.reset();
  KIV_TRY(stmt.bind_text(1, agent_id));
  KIV_TRY_ASSIGN(auto stepped, stmt.step());
  RegistryEntry entry;
  if (stepped == StepResult::row) entry = {stmt.column_text(0), stmt.column_uint32(1)};
  // Reset at once: a statement left on its row would hold the read
  // transaction, and with it the write-ahead log, until the next look.
  stmt.reset();
  return entry;
}

RegistryEntry RegistryReader::lookup_entry(std::string_view agent_id) {
  if (auto entry = kept_look(agent_id)) return *entry;
  forget();
  return kiv::lookup_entry(agent_id, home_);
}

void RegistryReader::forget() {
  lookup_.reset();
  db_.reset();
}

}  // namespace kiv

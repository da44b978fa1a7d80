// The registry look-up of a long-lived sender (several recipients from one
// process, the scenarios, the bench): one read-only connection to the
// registry and its prepared statement, kept for the reader's life, instead
// of a connection opened and closed for each look.
//
// Each look is a read transaction of its own, so it sees every row committed
// before it. The files and their contents are those every other look uses;
// only the connection is kept. Owned by one thread, like its connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/home_paths.h"
#include "common/registry.h"
#include "common/sqlite_db.h"

namespace kiv {

class RegistryReader {
 public:
  explicit RegistryReader(Home home) : home_(std::move(home)) {}

  // The agent's address and pid, as lookup_entry answers them, on the kept
  // connection (opened at the first look). A look that fails drops the
  // connection and answers as a fresh lookup_entry does.
  RegistryEntry lookup_entry(std::string_view agent_id);
  // Drops the kept connection; the next look opens one anew. For a sender
  // whose answer did not work: the file may have been replaced meanwhile.
  void forget();

  const Home& home() const { return home_; }

 private:
  [[nodiscard]] Result<RegistryEntry> kept_look(std::string_view agent_id);

  Home home_;
  std::optional<Database> db_;
  std::optional<Statement> lookup_;  // declared after db_: finalized first
};

}  // namespace kiv

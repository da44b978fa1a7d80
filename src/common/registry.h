// The agent registry: dorvery/.registry, a SQLite table of the running
// listeners (id, loopback address, pid, started stamp).
//
// Each operation opens its own connection (WAL, busy timeout 5000 ms) and
// closes it. Look-ups answer absent on every failure. Shared by all processes
// of the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/home_paths.h"
#include "common/sqlite_db.h"

namespace kiv {

[[nodiscard]] Result<Database> open_registry(const Home& home);
// INSERT OR REPLACE with the own pid and a fresh Pacific stamp, after
// deleting every row of another agent with the same address.
[[nodiscard]] Result<> register_agent(std::string_view agent_id, std::string_view address,
                                      const Home& home);
std::optional<std::string> lookup_address(std::string_view agent_id, const Home& home);
std::optional<uint32_t> lookup_pid(std::string_view agent_id, const Home& home);
// The agent's address and pid read on one connection, each absent as the
// single look-ups answer it; what a sender needs before it connects.
struct RegistryEntry {
  std::optional<std::string> address;
  std::optional<uint32_t> pid;
};
RegistryEntry lookup_entry(std::string_view agent_id, const Home& home);
// Deleting an id without a row is a success.
[[nodiscard]] Result<> unregister_agent(std::string_view agent_id, const Home& home);

// Deletes the agent's row only while it still names `pid`, so that a sender
// cleaning up after a dead listener never removes the row of a new one.
[[nodiscard]] Result<> unregister_dead_agent(std::string_view agent_id, uint32_t pid,
                                             const Home& home);

// Whether the registry open on `db` names `agent_id` at `address` with
// `pid`; an error when it cannot be read.
[[nodiscard]] Result<bool> is_registered(Database& db, std::string_view agent_id,
                                         std::string_view address, uint32_t pid);

struct RegistryRow {
  std::string id;
  std::string address;
  std::optional<uint32_t> pid;
  std::string started;
};
// Every row, ordered by id (for "dorv agents").
[[nodiscard]] Result<std::vector<RegistryRow>> list_agents(const Home& home);

}  // namespace kiv

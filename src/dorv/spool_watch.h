// The listener's watch over its own spool: whether anything was written to
// it since a take last found it empty, told without opening it, so that an
// idle turn opens no database.
//
// It keeps one idle connection to the spool (common/kept_connection.h) that
// never writes. Every commit to the spool (a sender's insert, a fired
// alarm's notice, the listener's own takes and purges, a take by another
// process) comes through another connection and so moves the kept
// connection's data version. The version is read when a look begins; when
// the take that follows found nothing and the version reads the same after
// it, no connection committed while the take ran, and the spool held nothing
// at that version. Any later insert moves the version past it and the next
// look takes again; an insert that lands while a take runs moves it too, and
// the empty answer is then not remembered. The pending count, read through a
// connection of its own, must agree: a take that could not read its rows
// answers empty as well.
//
// A missed message is possible only where the kept connection no longer sees
// the file that senders write: the spool or one of its side files removed or
// replaced, or the file damaged. Every few seconds a look first asks whether
// the connection still works on the files at the spool's path; when it does
// not, every empty answer is forgotten and the connection opened anew (or,
// while the spool cannot be opened, none is held and every look takes). A
// message spooled into a new file thus waits that long at most. Versions of
// two connections never compare, so the check runs before a look's first
// version only.
//
// Owned by the listener's thread (ListenerState, used by delivery_to_agent).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/home_paths.h"
#include "common/kept_connection.h"
#include "platform/clock.h"

namespace kiv::dorv {

// Which rows a look is about: the pending ones (what the idle-ready delivery
// takes), or every undelivered row, deferred ones too (a live message's
// backlog).
enum class SpoolRows { pending, undelivered };

class SpoolWatch {
 public:
  SpoolWatch() = default;

  // Keeps a connection to `agent_id`'s spool in `home`. Without a call
  // (the keep-alive switched off) nothing is ever known empty.
  void open(const std::string& agent_id, const Home& home, platform::MonoInstant now);

  // Begins a look: whether the spool may hold `rows`, false only when it was
  // found empty of them and nothing was written since. Runs the periodic
  // file check first, when it is due at `now`.
  bool may_hold(SpoolRows rows, platform::MonoInstant now);

  // After a take that followed may_hold(rows) and found nothing: remembers
  // the spool as empty of `rows` at the look's version, when no connection
  // wrote meanwhile and the pending count (at `now_secs`) agrees. An empty
  // look at every undelivered row is one at the pending rows too.
  void remember_empty(SpoolRows rows, int64_t now_secs);

  // Forgets every empty answer (a take found rows, or failed).
  void forget();

  // Opens the kept connection anew and forgets every empty answer.
  void reopen();

 private:
  // One file check every this often: rows in a replaced file wait that long
  // at most.
  static constexpr std::chrono::seconds kFileCheckInterval{3};

  void check_files(platform::MonoInstant now);
  std::optional<int64_t> version();

  std::string agent_id_;
  Home home_;
  KeptConnection kept_;
  bool watching_ = false;
  std::optional<platform::MonoInstant> next_file_check_;
  // The version the latest look began at.
  std::optional<int64_t> look_version_;
  // The versions at which the spool was last found empty of pending rows,
  // and of undelivered rows.
  std::optional<int64_t> empty_pending_;
  std::optional<int64_t> empty_undelivered_;
};

}  // namespace kiv::dorv

// The state one run_listener call owns from start-up to its end.
//
// Owned by the loop's thread. Only `terminated` is shared, with the console
// interrupt hook, which sets it from a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/listener.h"
#include "common/registry.h"
#include "common/spool.h"
#include "dorv/alarm_cache.h"
#include "dorv/change_watch.h"
#include "dorv/listener_options.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace kiv::dorv {

// The Claude Code process a listener serves (dorv/session_watch.h).
struct SessionWatch {
  // The process watched; absent when info.json named none.
  std::optional<uint32_t> pid;
  // Whether info.json was read for it (once, at the first turn).
  bool read = false;
};

struct ListenerState {
  // What the listener was started with.
  ListenerOptions options;

  std::filesystem::path dorvery;
  std::filesystem::path perch;
  std::filesystem::path ready;
  std::filesystem::path info;
  uint32_t own_pid = 0;
  // The perch's listener lock, held for the listener's life; absent where
  // the lock cannot be taken, and once a hand-off gave the perch up.
  std::optional<platform::FileLock> perch_lock;

  std::shared_ptr<std::atomic<bool>> terminated = std::make_shared<std::atomic<bool>>(false);
  std::optional<AgentListener> listener;
  AlarmCache alarms;
  std::optional<platform::MonoInstant> pulse_deadline;
  std::optional<platform::MonoInstant> spool_deadline;
  std::optional<std::filesystem::path> working_dir;
  std::set<std::string> seen_drops;
  // The Claude Code process whose end ends the listener.
  SessionWatch session;
  // Whether the drop folder and the plug-in list changed since the sign-off
  // scan and the hand-off check last read them.
  ChangeWatch drop_folder{std::chrono::seconds(5)};
  ChangeWatch plugin_list{std::chrono::seconds(2)};

  // An idle connection to the agent's own spool, held only when
  // options.spool_keepalive is on. It never writes; its data version tells
  // whether another connection changed the spool (message_delivery.cpp).
  std::optional<Database> spool_keepalive;
  // The kept connection's data version when a take last found no pending
  // row, and no undelivered row (deferred ones included): while the version
  // stays, nothing was written and a take would find nothing again.
  std::optional<int64_t> empty_pending_version;
  std::optional<int64_t> empty_backlog_version;
  // When the kept connection is next asked whether its file is still the
  // one at the spool's path.
  std::optional<platform::MonoInstant> next_spool_file_check;
  // An idle connection to the registry, held for the listener's life, so
  // that the registry's write-ahead files stay in place between the
  // look-ups of senders instead of being made and removed by each one.
  std::optional<Database> registry_keepalive;
};

}  // namespace kiv::dorv

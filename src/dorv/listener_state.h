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

#include "common/history_store.h"
#include "common/listener_socket.h"
#include "common/markers.h"
#include "common/registry.h"
#include "common/spool.h"
#include "dorv/alarm_cache.h"
#include "dorv/change_watch.h"
#include "dorv/delivery_gate.h"
#include "dorv/listener_options.h"
#include "dorv/registration_watch.h"
#include "dorv/spool_watch.h"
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

  std::filesystem::path perch;
  // The perch's idle-ready and stop markers, their paths built once.
  PerchMarkers markers;
  std::filesystem::path ready;
  std::filesystem::path info;
  uint32_t own_pid = 0;
  // The perch's listener lock, held for the listener's life; absent where
  // the lock cannot be taken, and once a hand-off gave the perch up.
  std::optional<platform::FileLock> perch_lock;

  std::shared_ptr<std::atomic<bool>> terminated = std::make_shared<std::atomic<bool>>(false);
  // The loopback socket the listener takes messages on.
  std::optional<ListenerSocket> socket;
  AlarmCache alarms;
  // When --pulse-after ends the listener (PULSE_TRIGGER); no alarm's time.
  std::optional<platform::MonoInstant> pulse_trigger_at;
  std::optional<platform::MonoInstant> spool_deadline;
  std::optional<std::filesystem::path> working_dir;
  std::set<std::string> seen_drops;
  // The Claude Code process whose end ends the listener.
  SessionWatch session;
  // Whether the drop folder and the plug-in list changed since the sign-off
  // scan and the hand-off check last read them.
  ChangeWatch drop_folder{std::chrono::seconds(5)};
  ChangeWatch plugin_list{std::chrono::seconds(2)};

  // Whether anything was written to the spool since a take found it empty
  // (watched only when options.spool_keepalive is on).
  SpoolWatch spool_watch;
  // The listener's kept registry connection and the check that its row is
  // still there.
  RegistrationWatch registration;
  // The flood and loop limits (gate_step.h), and the record of what was
  // delivered (common/history_store.h).
  DeliveryGate gate;
  HistoryStore history;
};

}  // namespace kiv::dorv

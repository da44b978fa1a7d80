/*
 * Runs an agent's listener on a detached thread and polls the agent's files for signs that its
 * alarm fired. Detached threads cannot be joined, so a process-wide count stands in for the join:
 * it goes up before a thread is created and comes down when the thread is done or could not be
 * created, and each decrease wakes whoever waits for zero. The polling shares nothing with that
 * count; it looks only at the pulse file and the spool.
 */
#include "listener_thread.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/utf8.h"
#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/spool.h"
#include "dorv/poll.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "scenario_env.h"
#include "scenario_failure.h"
#include "text_trim.h"

namespace kiv::scenarios {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPollInterval{500};
constexpr std::chrono::seconds kPulseAfter{30};
// The pause between two looks, so a wait can overrun its limit: with 500 ms the looks come at
// about 0, 200 and 400 ms, and the wait gives up at about 600 ms.
constexpr std::chrono::milliseconds kAttemptPause{200};

void report(std::string_view agent_id, std::string_view what) {
  (void)platform::write_stderr("[SCENARIO] listener of " + std::string(agent_id) +
                               " ended: " + std::string(what) + "\n");
}

// A pulse file that has been drained reads "[]". A file that cannot be read,
// or is not text, counts as the empty text.
bool pulse_file_drained(std::string_view agent_id) {
  std::string text = read_whole_file(pulse_file_path(agent_id)).value_or("");
  if (!is_valid_utf8(text)) return false;
  return trim_unicode_space(text) == "[]";
}

// The listener threads that have not returned yet. Never destroyed: a
// thread may still run while the process ends.
struct RunningListeners {
  std::mutex mutex;
  std::condition_variable returned;
  std::size_t count = 0;
};

RunningListeners& running_listeners() {
  static auto* running = new RunningListeners;
  return *running;
}

void listener_started() {
  RunningListeners& running = running_listeners();
  std::lock_guard lock(running.mutex);
  ++running.count;
}

void listener_returned() {
  RunningListeners& running = running_listeners();
  {
    std::lock_guard lock(running.mutex);
    --running.count;
  }
  // Notified after the unlock, so that a woken waiter can take the mutex at once.
  running.returned.notify_all();
}

bool timed_pulse_spooled(std::string_view agent_id, const Home& home) {
  auto rows = peek_messages(agent_id, home);
  if (!rows) return false;
  for (const auto& row : *rows)
    if (row.body.find("TIMED PULSE") != std::string::npos) return true;
  return false;
}

}  // namespace

void run_contained(std::string_view agent_id, const std::function<void()>& body) {
  try {
    body();
  } catch (const Stop& stopped) {
    report(agent_id, stopped.what());
  } catch (const std::exception& e) {
    report(agent_id, e.what());
  } catch (...) {
    report(agent_id, "unknown exception");
  }
}

std::thread::id start_listener_thread(std::string_view agent_id) {
  std::thread thread;
  // Counted before the thread exists: if the thread counted itself, a wait that came first would
  // see 0 and let the process end under a starting listener.
  listener_started();
  try {
    // The thread owns a copy of the id, since the caller's view may be gone long before the
    // detached thread ends.
    thread = std::thread([agent = std::string(agent_id)] {
      run_contained(agent, [&agent] {
        dorv::ListenerOptions options;
        options.agent_id = agent;
        options.home = scenario_home();
        options.plugin_list = claude_plugin_list();
        options.force = true;
        options.live = true;
        options.poll_interval = kPollInterval;
        options.pulse_after = kPulseAfter;
        int code = dorv::run_listener(options);
        report(agent, "exit code " + std::to_string(code));
      });
      listener_returned();
    });
  } catch (const std::system_error& e) {
    // No thread came to be that could take the count back.
    listener_returned();
    throw ScenarioFailure("Failed to start the listener thread for " + std::string(agent_id) +
                          ": " + e.what());
  }
  // Read before detach, which leaves the thread object with an empty id.
  std::thread::id id = thread.get_id();
  thread.detach();
  return id;
}

std::size_t wait_for_listener_threads(std::chrono::milliseconds limit) {
  RunningListeners& running = running_listeners();
  std::unique_lock lock(running.mutex);
  // The count is tested before any sleep, so a limit of 0 simply reports the current number.
  running.returned.wait_for(lock, limit, [&running] { return running.count == 0; });
  return running.count;
}

bool wait_for_pulse(std::string_view agent_id, std::chrono::milliseconds limit) {
  auto deadline = platform::mono_now() + limit;
  const Home home = scenario_home();
  while (platform::mono_now() < deadline) {
    // The pulse file first: it is the cheaper look and needs no database.
    if (pulse_file_drained(agent_id)) return true;
    if (timed_pulse_spooled(agent_id, home)) return true;
    std::this_thread::sleep_for(kAttemptPause);
  }
  return false;
}

}  // namespace kiv::scenarios

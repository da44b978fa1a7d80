// A scenario's listener on a background thread, and the wait for its alarm.
//
// start_listener_thread runs the real listener engine for one agent inside
// this process; wait_for_pulse watches that agent's pulse file and spool until
// they show that an alarm fired. A listener's thread returns when its
// listener ends: when its scenario has cleared the agent's files (the ready
// marker gone), at the latest at its pulse trigger 30 s after its start;
// wait_for_listener_threads lets the executable end only after that.
// Thread-safe: the count of running listener threads is the only state
// shared, under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

namespace kiv::scenarios {

// Starts run_listener for `agent_id` on a new, detached thread, with mode
// "msg", force, live, no psyche, a 500 ms poll interval, no session id, a
// 30 s pulse trigger and no exit after drain. Returns the thread's id, which
// the caller may drop. Throws ScenarioFailure when no thread can be started.
std::thread::id start_listener_thread(std::string_view agent_id);

// Waits until every listener thread started by start_listener_thread has
// returned, or until `limit` has passed. Returns how many still run.
std::size_t wait_for_listener_threads(std::chrono::milliseconds limit);

// Runs `body` and contains whatever it throws: a kiv::Stop or any other
// exception is reported on standard error as one line naming the agent,
// instead of ending the process through std::terminate.
void run_contained(std::string_view agent_id, const std::function<void()>& body);

// Polls every 200 ms until the agent's alarm shows as fired, or until `limit`
// has passed on the monotonic clock (a limit of 0 makes no attempt). Fired
// means: the pulse file, trimmed of Unicode white space, reads "[]", or the
// spool holds an undelivered row whose body contains "TIMED PULSE". Unreadable
// files count as no evidence. True when fired, false when the limit ran out.
bool wait_for_pulse(std::string_view agent_id, std::chrono::milliseconds limit);

}  // namespace kiv::scenarios

// The isolated ground of the regression scenarios: one temporary home per
// process, agent ids of their own, and the removal of an agent's files.
//
// init_scenario_environment points every variable through which the engine
// finds the user's files below a fresh temporary root: HOME, USERPROFILE and
// KIV_HOME (the home layout: every perch, spool and pulse file a scenario or
// its listener touches) and CLAUDE_CONFIG_DIR (Claude Code's plug-in list,
// which names the dorv a listener hands its agent over to). So a run never
// touches the files of the user who runs it, nor starts the user's installed
// dorv. The other variables the engine reads name no file: the trace switch,
// a session id for info.json, and the hand-off marks, which matter only once
// a plug-in list names an installation. The root is never removed. Thread-safe: the set-up runs
// once per process and other callers wait for it; the other operations keep no state of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/home_paths.h"
#include "platform/env.h"

namespace kiv::scenarios {

// A nanosecond count since 1970, as the wall clock gives it (128 bits wide).
__extension__ typedef unsigned __int128 Nanos;

// Prepares the environment at the first call of the process; later calls
// return at once. Throws ScenarioFailure when a variable cannot be set (naming
// the variable and its value), at that call and at every later one.
void init_scenario_environment();

// label + "-" + process id + "-" + nanoseconds since 1970 (0 before 1970).
// The count never repeats within the process, even on a coarse clock.
std::string unique_agent_id(std::string_view label);

// The home of the scenarios, resolved from the environment that
// init_scenario_environment prepared, with its dorvery and pulse folders
// made: once per process, by the first call that succeeds (the prepared
// variables never change). Stops as resolving the home does when it cannot.
Home scenario_home();

// The agent's pulse file: the pulse directory joined with agent id + ".json"
// (the file alarms are written to and the listener reads), in scenario_home.
std::filesystem::path pulse_file_path(std::string_view agent_id);
// The agent's perch in scenario_home.
std::filesystem::path scenario_perch(std::string_view agent_id);

// Deletes the agent's pulse file and its whole perch (spool, markers, info
// record), the ready marker first. Failures, missing files included, are
// ignored. A listener of the agent that still runs, in this process or a
// hand-off child of it, finds its ready marker gone at its next turn and
// ends; on Windows, where the files a listener holds open cannot be removed,
// the ready marker still goes.
void clear_agent_state(std::string_view agent_id);

// The folder in which the temporary root is made: the system temporary
// directory, or "kiv-scenario-tmp" below the current directory when the
// system cannot name its temporary directory (`notice` then says so). nullopt
// when neither can be found, with `notice` holding the failure message.
std::optional<std::filesystem::path> temporary_root_parent(std::string* notice);

// "kiv-18.7.1-test-" + pid + "-" + nanos, the file name of the temporary root.
std::string temporary_root_name(uint32_t pid, Nanos nanos);

// The variables the set-up sets, in this order: HOME and USERPROFILE =
// `root`, CLAUDE_CONFIG_DIR = root/.claude, KIV_HOME = `home`,
// KIV_TRAMPOLINE_GUARD = "1".
std::vector<platform::EnvPair> isolating_variables(const std::string& root,
                                                   const std::string& home);

// Sets the variables in the order given and stops at the first one the system
// refuses. Returns nullopt, or a message naming that variable and its value.
std::optional<std::string> set_variables(const std::vector<platform::EnvPair>& variables);

}  // namespace kiv::scenarios

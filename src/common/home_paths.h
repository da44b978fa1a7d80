// The names of everything below a home: the dorvery folder with the registry
// and one perch per agent, the files of a perch, the pulse folder with one
// pulse file per agent and the side files of a pulse file.
//
// Every name starts from a Home or from a perch's path, as the callers have
// them. Every function here is a pure function of its arguments: none reads the
// environment, touches the file system or stops. The home itself is resolved
// once, at an entry point (dorvery.h), and travels down as a Home value.
// Thread-safe; no state.
#pragma once

#include <filesystem>
#include <string_view>

namespace kiv {

// A home folder as an entry point resolved it. Copying it reads nothing.
struct Home {
  std::filesystem::path dir;
};

// home/dorvery: the perches and the registry.
std::filesystem::path dorvery_dir(const Home& home);
// home/pulses: the pulse files.
std::filesystem::path pulse_dir(const Home& home);

// home/dorvery/<agent>: the agent's perch.
std::filesystem::path perch_dir(const Home& home, std::string_view agent_id);
// The home a perch lies in (the parent of its dorvery folder).
Home home_of_perch(const std::filesystem::path& perch);
// home/dorvery/.registry
std::filesystem::path registry_path(const Home& home);

// The files of a perch.
std::filesystem::path ready_path(const std::filesystem::path& perch);       // ready
std::filesystem::path info_path(const std::filesystem::path& perch);        // info.json
std::filesystem::path status_path(const std::filesystem::path& perch);      // status
std::filesystem::path inbox_dir(const std::filesystem::path& perch);        // inbox
std::filesystem::path spool_path(const std::filesystem::path& perch);       // spool.db
std::filesystem::path perch_lock_path(const std::filesystem::path& perch);  // listener.lock

// pulses/<agent>.json
std::filesystem::path pulse_file_path(const Home& home, std::string_view agent_id);
// The temporary file ("<name>.tmp") and the writers' lock file ("<name>.lock")
// beside a pulse file. Their folder is the file's parent (or "."); a name
// that is missing or not valid UTF-8 gives "new_alarm.json.tmp" and
// "new_alarm.json.lock".
std::filesystem::path pulse_temp_path(const std::filesystem::path& pulse_file);
std::filesystem::path pulse_lock_path(const std::filesystem::path& pulse_file);

}  // namespace kiv

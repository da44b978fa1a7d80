// The running process and other processes of the machine.
//
// Thread-safe: every call asks the system anew and keeps nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform {

uint32_t current_pid();

// Path of the running executable, or nullopt when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

// Whether `pid` names a running process.
// Windows: OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) succeeds.
// POSIX: kill(pid, 0) succeeds or fails with EPERM, and /proc does not show
// it ended and unreaped (a zombie). Pid 0 is never alive.
bool process_alive(uint32_t pid);

// Gives the memory the heap holds free back to the system, for a long-lived
// process after a start-up that allocated and freed much (POSIX: glibc's
// malloc_trim; Windows: HeapCompact of the process heap).
void release_free_memory();

struct ProcessEntry {
  uint32_t parent_pid = 0;
  std::string image_name;  // UTF-8, lossy
};

// A snapshot of all processes: process id to parent id and image name.
// Windows: the toolhelp snapshot (a later entry with the same id replaces an
// earlier one). POSIX: /proc; the image name is the process name, or the base
// name of its executable when that starts with `prefer_prefix` (compared
// case-insensitively in ASCII) and the process name does not.
// nullopt when the snapshot cannot be taken.
std::optional<std::map<uint32_t, ProcessEntry>> process_snapshot(
    const std::string& prefer_prefix = "");

// Processes looked up one at a time, each as process_snapshot would show it
// (same image-name rule for `prefer_prefix`), for a walk up a parent chain
// that asks a few of them. POSIX: each question reads /proc/PID alone, so its
// cost does not grow with the number of processes. Windows: the toolhelp
// snapshot, taken at the first question and kept for the others. Owned by
// one thread.
class ProcessLookup {
 public:
  explicit ProcessLookup(std::string prefer_prefix) : prefix_(std::move(prefer_prefix)) {}
  // nullopt when no such process is found (it ended, or the system cannot
  // tell).
  std::optional<ProcessEntry> find(uint32_t pid);

 private:
  std::string prefix_;
  // Windows: the snapshot once taken (itself absent when it could not be).
  std::optional<std::optional<std::map<uint32_t, ProcessEntry>>> snapshot_;
};

struct CapturedRun {
  int exit_code = 0;
  std::string output;  // standard output, as bytes
};

// Runs `program` (found by the usual executable search) with `args`, standard
// input not connected, standard output captured, standard error discarded and,
// on Windows, no console window (CREATE_NO_WINDOW). Waits for it to end.
// nullopt when it cannot be started or did not end normally.
std::optional<CapturedRun> run_captured(const std::string& program,
                                        const std::vector<std::string>& args);

// Ends the whole process at once with `code`: no static destructors run while
// other threads may still use them. Standard output and error are unbuffered
// in this system, so nothing written is lost.
[[noreturn]] void exit_process(int code);

// The file name ending of executables: ".exe" on Windows, empty on POSIX.
const char* executable_suffix();

// Whether this Windows process runs under wine (always false on POSIX).
bool running_under_wine();

// Makes a write to a closed pipe or socket an error value instead of a signal
// that ends the process (POSIX: ignores SIGPIPE). Called once by every main().
void ignore_broken_pipe();

// The program's arguments as UTF-8 texts, argv[0] first. Windows: taken from
// the wide command line, because main's argv holds them in the ANSI code page;
// POSIX: argv as it is.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace kiv::platform

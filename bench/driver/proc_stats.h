// What Linux tells about a running process through /proc: CPU time, resident
// memory, I/O counters and whether it sits in a readiness wait.
//
// Each call reads the files anew; nullopt when a file cannot be read (the
// process ended, or the system hides it). Linux only, like the benchmark.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kiv::bench {

struct ProcSample {
  // On-CPU time of all threads in nanoseconds, from task/*/schedstat; falls
  // back to utime + stime of /proc/PID/stat (10 ms ticks) without schedstat.
  double cpu_ns = 0;
  double cpu_stat_ns = 0;  // utime + stime of /proc/PID/stat
  long rss_kb = 0;         // VmRSS of /proc/PID/status
  // /proc/PID/io: bytes sent to the storage layer, bytes passed to write
  // calls of any kind (pipes included), and the number of write calls.
  std::optional<uint64_t> write_bytes, wchar, syscw;
};

std::optional<ProcSample> sample_process(uint32_t pid);
std::optional<long> resident_kb(uint32_t pid);

// Memory of a process from /proc/PID/smaps_rollup, in KiB. PSS counts each
// shared page in proportion to the processes that map it, so that program
// text shared by many processes is counted once over all of them; private
// dirty pages are what the process alone has written.
struct MemorySample {
  long pss_kb = 0;
  long private_dirty_kb = 0;
  long rss_kb = 0;
};
std::optional<MemorySample> memory_of(uint32_t pid);

// Writes every file of `dir` to disk (fsync). A freshly built program's pages
// stay dirty in the page cache until written back, and a process that maps
// them would count its program text as private dirty memory; once flushed,
// the text counts as clean, as it does for a program installed long ago.
// The number of files that could not be flushed.
long flush_files(const std::filesystem::path& dir);

// Whether the process's one thread is blocked in poll or ppoll (from
// /proc/PID/syscall); nullopt when that file cannot be read.
std::optional<bool> blocked_in_poll(uint32_t pid);
// Waits until blocked_in_poll holds, at most `timeout`; true when it did.
// When the system does not tell, waits a fixed 10 ms and answers true.
bool wait_until_polling(uint32_t pid, std::chrono::milliseconds timeout);

// Machine-wide TCP facts that the socket figures depend on: the number of
// entries of /proc/net/tcp and tcp6 (TIME_WAIT ones included), and the count
// of connections dropped because a listen queue was full (TcpExt
// ListenOverflows of /proc/net/netstat).
std::optional<long> tcp_table_entries();
std::optional<uint64_t> listen_overflows();

}  // namespace kiv::bench

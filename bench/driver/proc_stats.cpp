/*
 * Reads figures about processes and the machine's TCP state from the text files under /proc.
 * sample_process combines several of these files into one sample, insisting on CPU time and
 * resident memory and leaving the rest optional. wait_until_polling repeats blocked_in_poll until
 * the process is idle. No state is kept between calls, so a rate or a CPU share has to come from
 * the difference of two samples.
 */
#include "proc_stats.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace kiv::bench {

namespace fs = std::filesystem;

namespace {

fs::path proc_dir(uint32_t pid) { return fs::path("/proc") / std::to_string(pid); }

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// utime + stime (fields 14 and 15), counted after the parenthesised name,
// which may itself hold spaces.
std::optional<double> stat_cpu_ns(uint32_t pid) {
  auto text = read_text(proc_dir(pid) / "stat");
  if (!text) return std::nullopt;
  // The last parenthesis is taken because the name may contain one itself.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so the first word read is the state, which is
  // field 3; that is why the index starts there.
  std::istringstream fields(text->substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
    // Ticks become nanoseconds through the system's tick rate: 250 ticks at 100 per second are
    // 2.5e9 ns.
    if (index == 15) return ticks * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return std::nullopt;
}

std::optional<double> schedstat_cpu_ns(uint32_t pid) {
  std::error_code ec;
  double total = 0;
  bool any = false;
  for (const auto& task : fs::directory_iterator(proc_dir(pid) / "task", ec)) {
    auto text = read_text(task.path() / "schedstat");
    if (!text) continue;
    // The first number of schedstat is the time on the CPU in nanoseconds, and stod stops at the
    // space after it. A thread that ended since the listing has no file and is passed over, so its
    // time is not in the sum.
    total += std::stod(*text);
    any = true;
  }
  if (ec || !any) return std::nullopt;
  return total;
}

std::optional<uint64_t> io_field(const std::string& text, const std::string& name) {
  // Takes the first match. "write_bytes: " also occurs inside "cancelled_write_bytes: ", but the
  // kernel prints that line later.
  auto at = text.find(name + ": ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(text.substr(at + name.size() + 2));
}

}  // namespace

std::optional<long> resident_kb(uint32_t pid) {
  auto text = read_text(proc_dir(pid) / "status");
  if (!text) return std::nullopt;
  auto at = text->find("VmRSS:");
  if (at == std::string::npos) return std::nullopt;
  // stol skips the blanks before the number and stops at the unit.
  return std::stol(text->substr(at + 6));
}

std::optional<MemorySample> memory_of(uint32_t pid) {
  auto text = read_text(proc_dir(pid) / "smaps_rollup");
  if (!text) return std::nullopt;
  auto field = [&](const std::string& name) -> std::optional<long> {
    // The newline ties the name to the start of a line, so "Pss" does not match inside "SwapPss".
    // The 2 added below covers that newline and the colon.
    auto at = text->find("\n" + name + ":");
    if (at == std::string::npos) return std::nullopt;
    return std::stol(text->substr(at + name.size() + 2));
  };
  auto pss = field("Pss"), dirty = field("Private_Dirty"), rss = field("Rss");
  if (!pss || !dirty || !rss) return std::nullopt;
  return MemorySample{*pss, *dirty, *rss};
}

// Looks only at the directory's own regular files and does not descend. A listing that fails adds
// one to the result, so 0 means that everything found was flushed.
long flush_files(const fs::path& dir) {
  long failed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) ++failed;
    if (fd >= 0) ::close(fd);
  }
  return ec ? failed + 1 : failed;
}

std::optional<ProcSample> sample_process(uint32_t pid) {
  auto stat_ns = stat_cpu_ns(pid);
  auto rss = resident_kb(pid);
  if (!stat_ns || !rss) return std::nullopt;
  ProcSample sample;
  sample.cpu_stat_ns = *stat_ns;
  // Prefers the finer schedstat sum and falls back to the tick count already read.
  sample.cpu_ns = schedstat_cpu_ns(pid).value_or(*stat_ns);
  sample.rss_kb = *rss;
  if (auto io = read_text(proc_dir(pid) / "io")) {
    sample.write_bytes = io_field(*io, "write_bytes");
    sample.wchar = io_field(*io, "wchar");
    sample.syscw = io_field(*io, "syscw");
  }
  return sample;
}

std::optional<bool> blocked_in_poll(uint32_t pid) {
  auto text = read_text(proc_dir(pid) / "syscall");
  if (!text || text->empty()) return std::nullopt;
  long number = -1;
  try {
    // The file starts with the system call number when the process is blocked. The word "running"
    // is no number, so stol throws and the answer is false.
    number = std::stol(*text);
  } catch (...) {
    return false;  // "running"
  }
#ifdef SYS_poll
  // Some architectures, such as arm64, have no poll system call and offer ppoll alone.
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

bool wait_until_polling(uint32_t pid, std::chrono::milliseconds timeout) {
  auto deadline = platform::mono_now() + timeout;
  for (;;) {
    auto polling = blocked_in_poll(pid);
    if (!polling) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return true;
    }
    // The state is looked at before the deadline, so even a zero timeout gets one look.
    if (*polling) return true;
    if (platform::mono_now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::optional<long> tcp_table_entries() {
  long entries = 0;
  bool any = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    any = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) ++entries;
  }
  if (!any) return std::nullopt;
  return entries;
}

std::optional<uint64_t> listen_overflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  // The file comes in pairs of lines, names and then values, both starting with the same prefix.
  // Reading two lines at a time and walking both word by word keeps each name beside its value.
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenOverflows") return std::stoull(value);
  }
  return std::nullopt;
}

}  // namespace kiv::bench

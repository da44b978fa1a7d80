// The process snapshot of Linux, read from /proc.
#include <dirent.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/path_text.h"
#include "platform/posix_support.h"
#include "platform/process.h"

namespace kiv::platform {

namespace fs = std::filesystem;

namespace {

std::optional<uint32_t> pid_of_entry(const char* name) {
  uint32_t pid = 0;
  if (*name == '\0') return std::nullopt;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || pid > 429496729) return std::nullopt;
    pid = pid * 10 + static_cast<uint32_t>(*c - '0');
  }
  return pid;
}

// The name and parent of /proc/PID/stat: "pid (name) state ppid ...". The
// name may hold spaces and parentheses, so it ends at the last ')'.
std::optional<ProcessEntry> read_stat(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  int64_t parent = 0;
  if (!(rest >> state >> parent) || parent < 0) return std::nullopt;
  ProcessEntry entry;
  entry.parent_pid = static_cast<uint32_t>(parent);
  entry.image_name = posix::utf8_lossy(line.substr(open + 1, close - open - 1));
  return entry;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The kernel's process name is cut to 15 bytes; the executable's own name is
// used instead when only that one shows the searched prefix.
void prefer_executable_name(uint32_t pid, ProcessEntry& entry, const std::string& prefix) {
  if (prefix.empty() || starts_with_ascii_nocase(entry.image_name, prefix)) return;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return;
  std::string base = path_to_utf8_lossy(exe.filename());
  if (starts_with_ascii_nocase(base, prefix)) entry.image_name = base;
}

}  // namespace

std::optional<std::map<uint32_t, ProcessEntry>> process_snapshot(const std::string& prefer_prefix) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::map<uint32_t, ProcessEntry> snapshot;
  while (const dirent* item = ::readdir(proc)) {
    auto pid = pid_of_entry(item->d_name);
    if (!pid) continue;
    auto entry = read_stat(*pid);  // absent when the process ended meanwhile
    if (!entry) continue;
    prefer_executable_name(*pid, *entry, prefer_prefix);
    snapshot.emplace(*pid, std::move(*entry));
  }
  ::closedir(proc);
  return snapshot;
}

std::optional<ProcessEntry> ProcessLookup::find(uint32_t pid) {
  auto entry = read_stat(pid);
  if (entry) prefer_executable_name(pid, *entry, prefix_);
  return entry;
}

}  // namespace kiv::platform

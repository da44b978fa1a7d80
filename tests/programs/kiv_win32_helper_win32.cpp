// A child program for the Win32 platform tests. It runs spawn_and_wait from a
// caller whose standard handles or job differ from the test binary's, and
// shows what a child process sees of itself. Commands:
//   spawn-none RESULT EXE ARGS...    with no valid standard handle
//   spawn-shared RESULT EXE ARGS...  with standard error the same handle as output
//   spawn-in-job RESULT EXE ARGS...  inside a job that forbids breakaway
//   spawn-in-open-job RESULT EXE ARGS...  inside a job that allows it
//   snapshot RESULT                  its own snapshot entry and its parent's
//   args RESULT ARGS...              its arguments by utf8_arguments, one a line
// RESULT receives "code:N" or "error:TEXT" (for a job also "job-processes:N"
// on a second line), or "NAME parent:PID PARENT-NAME" for the snapshot.
// Exit code 0, or 2 for a bad command line.
#include <winsock2.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace platform = kiv::platform;

namespace {

void write_result(const std::string& file, const std::string& text) {
  std::ofstream out(platform::path_from_utf8(file), std::ios::binary | std::ios::trunc);
  out << text;
}

std::string spawn_text(const std::vector<std::string>& rest) {
  std::vector<std::string> args(rest.begin() + 1, rest.end());
  auto code = platform::spawn_and_wait(platform::path_from_utf8(rest[0]), args, {});
  return code ? "code:" + std::to_string(*code) : "error:" + code.error();
}

// Puts this process into a new job, which lets children break away only
// when `allow_breakaway` says so.
HANDLE enter_job(bool allow_breakaway) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  if (allow_breakaway) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
      return nullptr;
  }
  if (!AssignProcessToJobObject(job, GetCurrentProcess())) return nullptr;
  return job;
}

std::string job_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof(info),
                                 nullptr))
    return "unknown";
  return std::to_string(info.TotalProcesses);
}

std::string snapshot_text() {
  auto table = platform::process_snapshot();
  if (!table) return "error:no snapshot";
  auto self = table->find(platform::current_pid());
  if (self == table->end()) return "error:not in the snapshot";
  auto parent = table->find(self->second.parent_pid);
  return self->second.image_name + " parent:" + std::to_string(self->second.parent_pid) + " " +
         (parent == table->end() ? "?" : parent->second.image_name);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  args.erase(args.begin());
  if (args.size() < 2) return 2;
  const std::string& command = args[0];
  const std::string& result = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (command == "snapshot") {
    write_result(result, snapshot_text());
    return 0;
  }
  if (command == "args") {
    std::string lines;
    for (const auto& arg : rest) lines += arg + "\n";
    write_result(result, lines);
    return 0;
  }
  if (rest.empty()) return 2;
  if (command == "spawn-none") {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
      SetStdHandle(which, nullptr);
    write_result(result, spawn_text(rest));
  } else if (command == "spawn-shared") {
    SetStdHandle(STD_ERROR_HANDLE, GetStdHandle(STD_OUTPUT_HANDLE));
    write_result(result, spawn_text(rest));
  } else if (command == "spawn-in-job" || command == "spawn-in-open-job") {
    HANDLE job = enter_job(command == "spawn-in-open-job");
    if (job == nullptr) {
      write_result(result, "error:no job");
      return 0;
    }
    std::string text = spawn_text(rest);
    write_result(result, text + "\njob-processes:" + job_processes(job));
  } else {
    return 2;
  }
  return 0;
}

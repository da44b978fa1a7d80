// The running process and the machine's processes through Win32.
#include "platform/process.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cwchar>
#include <filesystem>
#include <optional>

#include "platform/env.h"
#include "platform/process_text_win32.h"
#include "platform/system_error_win32.h"
#include "platform/wide_text_win32.h"

namespace kiv::platform {

uint32_t current_pid() { return GetCurrentProcessId(); }

std::optional<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A full buffer means the name may have been cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

void release_free_memory() { (void)HeapCompact(GetProcessHeap(), 0); }

bool process_alive(uint32_t pid) {
  if (pid == 0) return false;
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  // A process that has ended can still be opened while anyone (its parent,
  // typically) holds a handle of it; its exit code tells that it is gone.
  DWORD code = 0;
  return !GetExitCodeProcess(process.get(), &code) || code == STILL_ACTIVE;
}

namespace {

// The image name of a snapshot entry: up to the first NUL, or all of the
// array when it holds none.
std::string entry_image_name(const PROCESSENTRY32W& entry) {
  constexpr size_t capacity = sizeof(entry.szExeFile) / sizeof(entry.szExeFile[0]);
  size_t length = 0;
  while (length < capacity && entry.szExeFile[length] != L'\0') ++length;
  return wide_to_utf8_lossy(std::wstring_view(entry.szExeFile, length));
}

}  // namespace

std::optional<std::map<uint32_t, ProcessEntry>> process_snapshot(const std::string&) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::nullopt;
  std::map<uint32_t, ProcessEntry> table;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    table[entry.th32ProcessID] = ProcessEntry{entry.th32ParentProcessID, entry_image_name(entry)};
    entry.dwSize = sizeof(entry);
  }
  return table;
}

std::optional<ProcessEntry> ProcessLookup::find(uint32_t pid) {
  if (!snapshot_) snapshot_.emplace(process_snapshot(prefix_));
  const auto& table = *snapshot_;
  if (!table) return std::nullopt;
  auto found = table->find(pid);
  if (found == table->end()) return std::nullopt;
  return found->second;
}

namespace {

// A handle of the NUL device that a child may inherit.
UniqueHandle open_null_device() {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  return UniqueHandle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Everything until the writer closes its end.
std::string read_to_end(HANDLE pipe) {
  std::string output;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof(chunk), &got, nullptr) && got > 0) output.append(chunk, got);
  return output;
}

// Starts the child with only `handles` inherited. False when it cannot start.
bool start_with_handles(std::vector<wchar_t>& command_line, STARTUPINFOW& startup,
                        std::vector<HANDLE>& handles, DWORD flags, PROCESS_INFORMATION& info) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return false;
  std::vector<std::byte> buffer(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
  bool started = false;
  if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    STARTUPINFOEXW extended{};
    extended.StartupInfo = startup;
    extended.StartupInfo.cb = sizeof(extended);
    extended.lpAttributeList = list;
    started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                             flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                             &extended.StartupInfo, &info) != 0;
  }
  DeleteProcThreadAttributeList(list);
  return started;
}

bool is_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The program found in the absolute folders of PATH, trying ".exe" and ".com"
// after a name without an extension. CreateProcessW's own search would look in
// the current directory too, which is the agent's project: a "git.exe" placed
// there would run.
std::optional<std::wstring> find_on_path(const std::string& program) {
  std::wstring name = utf8_to_wide(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  std::vector<std::wstring> candidates;
  if (name.find(L'.') == std::wstring::npos) {
    candidates = {name + L".exe", name + L".com"};
  } else {
    candidates = {name};
  }
  auto path = get_env("PATH");
  if (!path) return std::nullopt;
  std::wstring folders = utf8_to_wide(*path);
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(L';', start);
    if (end == std::wstring::npos) end = folders.size();
    std::wstring folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
      folder = folder.substr(1, folder.size() - 2);
    if (!std::filesystem::path(folder).is_absolute()) continue;
    for (const auto& candidate : candidates) {
      std::wstring full = (std::filesystem::path(folder) / candidate).wstring();
      if (is_file(full)) return full;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<CapturedRun> run_captured(const std::string& program,
                                        const std::vector<std::string>& args) {
  UniqueHandle null_device = open_null_device();
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  if (!null_device.valid() || !CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
  UniqueHandle reader(read_end);
  UniqueHandle writer(write_end);
  SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);

  auto found = find_on_path(program);
  if (!found) return std::nullopt;
  // A full path as the first word: CreateProcessW searches nothing.
  auto command_line = build_quoted_command_line(*found, args);
  STARTUPINFOW startup{};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device.get();
  startup.hStdOutput = writer.get();
  startup.hStdError = null_device.get();
  std::vector<HANDLE> handles{null_device.get(), writer.get()};
  PROCESS_INFORMATION info{};
  if (!start_with_handles(command_line, startup, handles, CREATE_NO_WINDOW, info))
    return std::nullopt;
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  // Our copy of the write end must go, or the read never sees the end.
  writer.reset();
  null_device.reset();

  CapturedRun run;
  run.output = read_to_end(reader.get());
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return std::nullopt;
  run.exit_code = static_cast<int>(code);
  return run;
}

void exit_process(int code) {
  // TerminateProcess rather than ExitProcess: it runs no DLL detach code,
  // which could wait for a lock that a thread killed on the way held.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));
}

const char* executable_suffix() { return ".exe"; }

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // The C runtime split the same command line into argv; should the two ever
  // disagree on the count, argv is the one main() was given.
  if (wide != nullptr && count == argc) {
    for (int i = 0; i < count; ++i) args.push_back(wide_to_utf8_lossy(wide[i]));
  } else {
    args.assign(argv, argv + argc);
  }
  if (wide != nullptr) LocalFree(wide);
  return args;
}

void ignore_broken_pipe() {
  // Windows has no SIGPIPE: a write to a closed pipe or socket already fails
  // with an error code.
}

}  // namespace kiv::platform

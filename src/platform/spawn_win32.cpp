// The hand-off spawn: a child that shares our standard handles and, through an
// explicit handle list, inherits nothing else; started outside our job object
// when the job allows it.
#include "platform/spawn.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "platform/process_text_win32.h"
#include "platform/system_error_win32.h"

namespace kiv::platform {

namespace {

static_assert(sizeof(STARTUPINFOEXW) == 112 && sizeof(STARTUPINFOW) == 104,
              "the start-up structure sizes of 64-bit Windows");

using Unexpected = std::unexpected<std::string>;

// The standard handles, each marked inheritable; null where invalid.
std::array<HANDLE, 3> standard_handles() {
  std::array<HANDLE, 3> handles{GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                                GetStdHandle(STD_ERROR_HANDLE)};
  for (HANDLE& handle : handles) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
      handle = nullptr;
      continue;
    }
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return handles;
}

// The valid handles in input, output, error order. A handle that serves two
// streams (output and error on one pipe) is listed once: CreateProcessW
// rejects a list that names a handle twice.
std::vector<HANDLE> handle_list(const std::array<HANDLE, 3>& handles) {
  std::vector<HANDLE> list;
  for (HANDLE handle : handles)
    if (handle != nullptr && std::find(list.begin(), list.end(), handle) == list.end())
      list.push_back(handle);
  return list;
}

// An initialised attribute list for one attribute, deleted with the object.
class AttributeList {
 public:
  [[nodiscard]] static std::expected<AttributeList, std::string> create() {
    SIZE_T size = 0;
    // The probe fails by design; only the size it reports counts.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return Unexpected("InitializeProcThreadAttributeList size probe failed");
    AttributeList list(size);
    if (!InitializeProcThreadAttributeList(list.get(), 1, 0, &size))
      return Unexpected("InitializeProcThreadAttributeList init failed");
    list.initialised_ = true;
    return list;
  }
  AttributeList(AttributeList&& other) noexcept
      : buffer_(std::move(other.buffer_)), initialised_(std::exchange(other.initialised_, false)) {}
  AttributeList& operator=(AttributeList&&) = delete;
  ~AttributeList() { reset(); }

  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }
  void reset() {
    if (initialised_) DeleteProcThreadAttributeList(get());
    initialised_ = false;
  }

 private:
  explicit AttributeList(SIZE_T size) : buffer_(size) {}  // zero-filled
  std::vector<std::byte> buffer_;
  bool initialised_ = false;
};

struct Launch {
  std::vector<wchar_t> command_line;
  std::optional<std::vector<wchar_t>> environment;
  STARTUPINFOEXW startup{};
  DWORD flags = 0;
};

// CreateProcessW, and once more without job breakaway when the job forbids
// it. The last error of the call that failed last on failure.
std::optional<PROCESS_INFORMATION> create_process(Launch& launch, DWORD& error) {
  DWORD flags = launch.flags;
  for (int attempt = 0; attempt < 2; ++attempt) {
    PROCESS_INFORMATION info{};
    void* environment = launch.environment ? launch.environment->data() : nullptr;
    if (CreateProcessW(nullptr, launch.command_line.data(), nullptr, nullptr, TRUE, flags,
                       environment, nullptr, &launch.startup.StartupInfo, &info))
      return info;
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED || !(flags & CREATE_BREAKAWAY_FROM_JOB)) break;
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
  }
  return std::nullopt;
}

// The start-up information, command line, environment block and flags. The
// extended structure and its flag only when a handle list is used.
Launch plan_launch(const std::filesystem::path& exe, const std::vector<std::string>& args,
                   const std::vector<EnvPair>& env, const std::array<HANDLE, 3>& handles,
                   LPPROC_THREAD_ATTRIBUTE_LIST list) {
  Launch launch;
  launch.startup.StartupInfo.cb = list ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  launch.startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  launch.startup.StartupInfo.hStdInput = handles[0];
  launch.startup.StartupInfo.hStdOutput = handles[1];
  launch.startup.StartupInfo.hStdError = handles[2];
  launch.startup.lpAttributeList = list;
  launch.command_line = build_command_line(exe, args);
  launch.environment = build_environment_block(env);
  launch.flags = CREATE_BREAKAWAY_FROM_JOB;
  if (list) launch.flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (launch.environment) launch.flags |= CREATE_UNICODE_ENVIRONMENT;
  return launch;
}

int32_t wait_for_exit(const PROCESS_INFORMATION& info) {
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  if (code == STILL_ACTIVE) return -1;
  return static_cast<int32_t>(code);
}

}  // namespace

std::expected<int32_t, std::string> spawn_and_wait(const std::filesystem::path& exe,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<EnvPair>& env) {
  std::array<HANDLE, 3> handles = standard_handles();
  std::vector<HANDLE> list = handle_list(handles);
  auto attributes = AttributeList::create();
  if (!attributes) return Unexpected(attributes.error());
  bool use_list = !list.empty();
  if (use_list &&
      !UpdateProcThreadAttribute(attributes->get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 list.data(), list.size() * sizeof(HANDLE), nullptr, nullptr))
    return Unexpected("UpdateProcThreadAttribute failed");

  Launch launch = plan_launch(exe, args, env, handles, use_list ? attributes->get() : nullptr);
  DWORD error = 0;
  auto info = create_process(launch, error);
  attributes->reset();
  if (!info) return Unexpected("CreateProcessW failed (err=" + std::to_string(error) + ")");
  return wait_for_exit(*info);
}

}  // namespace kiv::platform

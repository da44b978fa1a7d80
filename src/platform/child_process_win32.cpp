// ChildProcess on Windows: CreateProcessW with pipes for the standard streams,
// only those inherited (a handle list), and reader threads that drain them.
//
// The output pipes are named pipes read with overlapped I/O, so a reader can
// be told to stop while the child still holds the write end open.
#include "platform/child_process.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/child_output_buffer.h"
#include "platform/process_text_win32.h"
#include "platform/system_error_win32.h"
#include "platform/wide_text_win32.h"

namespace kiv::platform {

namespace fs = std::filesystem;

namespace {

// One piped output stream: our overlapped read end, the thread that drains it
// into the buffer, and an event that tells the thread to stop early.
struct OutputStream {
  ChildOutputBuffer buffer;
  UniqueHandle pipe;
  UniqueHandle stop_event;
  std::thread reader;

  void drain();
  void stop();
};

void OutputStream::drain() {
  UniqueHandle io_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  char chunk[4096];
  while (io_event.valid()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = io_event.get();
    DWORD got = 0;
    if (!ReadFile(pipe.get(), chunk, sizeof(chunk), nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
      break;  // ERROR_BROKEN_PIPE: every writer has closed its end
    HANDLE waits[2] = {io_event.get(), stop_event.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(pipe.get(), &overlapped);
      GetOverlappedResult(pipe.get(), &overlapped, &got, TRUE);
      break;
    }
    if (!GetOverlappedResult(pipe.get(), &overlapped, &got, FALSE)) break;
    buffer.append(std::string_view(chunk, got));
  }
  buffer.finish();
}

// Ends the reader (at once, even when the child still writes) and closes our
// end of the pipe, so the child's next write fails.
void OutputStream::stop() {
  if (reader.joinable()) {
    SetEvent(stop_event.get());
    reader.join();
  }
  pipe.reset();
}

std::atomic<unsigned> pipe_counter{0};

// A pipe whose read end (ours, overlapped) is not inheritable and whose write
// end (the child's) is.
[[nodiscard]] Result<std::pair<UniqueHandle, UniqueHandle>> make_output_pipe() {
  std::wstring name = L"\\\\.\\pipe\\kiv-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(++pipe_counter) + L"-" + std::to_wstring(GetTickCount64());
  UniqueHandle read_end(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!read_end.valid()) return fail(Error::io("CreateNamedPipeW: " + last_error_text()));
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  UniqueHandle write_end(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end.valid()) return fail(Error::io("open of the pipe: " + last_error_text()));
  return std::pair{std::move(read_end), std::move(write_end)};
}

// A plain pipe for the child's input: the read end is inherited, the write
// end stays ours.
[[nodiscard]] Result<std::pair<UniqueHandle, UniqueHandle>> make_input_pipe() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  if (!CreatePipe(&read_end, &write_end, &inherit, 0))
    return fail(Error::io("CreatePipe: " + last_error_text()));
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  return std::pair{UniqueHandle(read_end), UniqueHandle(write_end)};
}

[[nodiscard]] Result<UniqueHandle> open_null_input() {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  UniqueHandle null_device(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_device.valid()) return fail(Error::io("open of NUL: " + last_error_text()));
  return null_device;
}

[[nodiscard]] Result<> start_reader(OutputStream& stream, UniqueHandle read_end) {
  stream.stop_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stream.stop_event.valid()) return fail(Error::io("CreateEventW: " + last_error_text()));
  stream.pipe = std::move(read_end);
  stream.reader = std::thread([&stream] { stream.drain(); });
  return {};
}

}  // namespace

struct ChildProcess::Impl {
  UniqueHandle process;
  uint32_t pid = 0;
  bool drained = false;  // the readers were given their time after the end
  UniqueHandle stdin_pipe;
  OutputStream out;
  OutputStream err;

  ~Impl();
  std::optional<int> exit_code() const;
};

ChildProcess::Impl::~Impl() {
  if (process.valid() && !exit_code()) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
  }
  stdin_pipe.reset();
  out.stop();
  err.stop();
}

// The exit code once the child has ended; nullopt while it runs.
std::optional<int> ChildProcess::Impl::exit_code() const {
  if (WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

namespace {

struct ChildHandles {
  UniqueHandle input;  // the child's end
  UniqueHandle our_input;
  std::pair<UniqueHandle, UniqueHandle> out, err;
};

[[nodiscard]] Result<ChildHandles> make_child_handles(bool pipe_stdin) {
  ChildHandles handles;
  if (pipe_stdin) {
    KIV_TRY_ASSIGN(auto pipe, make_input_pipe());
    handles.input = std::move(pipe.first);
    handles.our_input = std::move(pipe.second);
  } else {
    KIV_TRY_ASSIGN(auto null_device, open_null_input());
    handles.input = std::move(null_device);
  }
  for (auto* pipe : {&handles.out, &handles.err}) {
    KIV_TRY_ASSIGN(auto made, make_output_pipe());
    *pipe = std::move(made);
  }
  return handles;
}

// An attribute list naming exactly `handles` as the ones to inherit.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    if (size == 0 || !InitializeProcThreadAttributeList(get(), 1, 0, &size)) return;
    initialised_ = true;
    ready_ = UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  ~HandleListAttribute() {
    if (initialised_) DeleteProcThreadAttributeList(get());
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;

  bool ready() const { return ready_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list, which points at it
  std::vector<std::byte> buffer_;
  bool initialised_ = false;
  bool ready_ = false;
};

// An environment block for `env`; an empty list is an empty environment here,
// not an inherited one.
std::vector<wchar_t> environment_block(const std::vector<EnvPair>& env) {
  return build_environment_block(env).value_or(std::vector<wchar_t>{L'\0', L'\0'});
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ChildOptions& options) {
  KIV_TRY_ASSIGN(auto handles, make_child_handles(options.pipe_stdin));
  HandleListAttribute inherit(
      {handles.input.get(), handles.out.second.get(), handles.err.second.get()});
  if (!inherit.ready()) return fail(Error::io("handle list: " + last_error_text()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles.input.get();
  startup.StartupInfo.hStdOutput = handles.out.second.get();
  startup.StartupInfo.hStdError = handles.err.second.get();
  startup.lpAttributeList = inherit.get();
  // The child starts in `cwd`, so a relative program path is made absolute
  // against ours first.
  fs::path exe =
      options.cwd && options.exe.has_parent_path() ? fs::absolute(options.exe) : options.exe;
  auto command_line = build_quoted_command_line(exe.native(), options.args);
  std::optional<std::vector<wchar_t>> env;
  if (options.env) env = environment_block(*options.env);
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                      env ? env->data() : nullptr, options.cwd ? options.cwd->c_str() : nullptr,
                      &startup.StartupInfo, &info))
    return fail(Error::io("CreateProcessW failed: " + last_error_text()));
  CloseHandle(info.hThread);
  auto impl = std::make_unique<Impl>();
  impl->process.reset(info.hProcess);
  impl->pid = info.dwProcessId;
  impl->stdin_pipe = std::move(handles.our_input);
  // The child's ends close with `handles`: only the child holds them now.
  KIV_TRY(start_reader(impl->out, std::move(handles.out.first)));
  KIV_TRY(start_reader(impl->err, std::move(handles.err.first)));
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

uint32_t child_pid(const ChildProcess::Impl& impl) { return impl.pid; }

ChildOutputBuffer& child_output(ChildProcess::Impl& impl, ChildStream stream) {
  return stream == ChildStream::out ? impl.out.buffer : impl.err.buffer;
}

Result<> ChildProcess::write_stdin(std::string_view text) {
  if (!impl_->stdin_pipe.valid()) return fail(Error::io("standard input is not piped"));
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(impl_->stdin_pipe.get(), text.data(), chunk, &written, nullptr))
      return fail(Error::io("write to child failed: " + last_error_text()));
    if (written == 0) return fail(Error::io("write to child wrote nothing"));
    text.remove_prefix(written);
  }
  return {};
}

void ChildProcess::close_stdin() { impl_->stdin_pipe.reset(); }

void ChildProcess::close_stdout() { impl_->out.stop(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto limit = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  if (WaitForSingleObject(impl_->process.get(), static_cast<DWORD>(limit)) != WAIT_OBJECT_0)
    return std::nullopt;
  if (!impl_->drained) {
    // The output the child wrote before it ended is read in full first,
    // unless a process it left behind keeps the pipes open.
    auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    impl_->out.buffer.wait_finished(grace);
    impl_->err.buffer.wait_finished(grace);
    impl_->drained = true;
  }
  return impl_->exit_code();
}

bool ChildProcess::interrupt() {
  // A console interrupt reaches every process of a console, not one child.
  return false;
}

void ChildProcess::kill() {
  if (!impl_->exit_code()) TerminateProcess(impl_->process.get(), 1);
}

}  // namespace kiv::platform

#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/child_output_buffer.h"
#include "platform/posix_support.h"
#include "platform/spawn_support_posix.h"

extern char** environ;

namespace kiv::platform {

namespace fs = std::filesystem;
using posix::UniqueFd;

namespace {

// One piped output stream: the read end, the thread that drains it into the
// buffer, and a wake-up pipe that tells the thread to stop early.
struct OutputStream {
  ChildOutputBuffer buffer;
  UniqueFd fd;
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::thread reader;

  void drain();
  void stop();
};

void OutputStream::drain() {
  char chunk[4096];
  for (;;) {
    pollfd entries[2] = {{fd.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[1].revents != 0) break;
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    buffer.append(std::string_view(chunk, static_cast<size_t>(got)));
  }
  buffer.finish();
}

// Ends the reader (at once, even when the child still writes) and closes our
// end of the pipe.
void OutputStream::stop() {
  if (reader.joinable()) {
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_write.get(), &byte, 1);
    reader.join();
  }
  fd.reset();
}

[[nodiscard]] Result<> start_reader(OutputStream& stream, UniqueFd read_end) {
  KIV_TRY_ASSIGN(auto wake, posix::make_pipe());
  stream.fd = std::move(read_end);
  stream.wake_read = std::move(wake.first);
  stream.wake_write = std::move(wake.second);
  stream.reader = std::thread([&stream] { stream.drain(); });
  return {};
}

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = 0;
  bool reaped = false;
  bool drained = false;  // the readers were given their time after the end
  int exit_code = -1;
  UniqueFd stdin_fd;
  OutputStream out;
  OutputStream err;

  ~Impl();
  bool try_reap();
};

ChildProcess::Impl::~Impl() {
  if (!reaped) {
    ::kill(pid, SIGKILL);
    if (auto status = posix::wait_for_child(pid)) exit_code = posix::exit_code_of(*status);
    reaped = true;
  }
  stdin_fd.reset();
  out.stop();
  err.stop();
}

// One look at the child without blocking; whether it has ended.
bool ChildProcess::Impl::try_reap() {
  if (reaped) return true;
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return false;
  // done < 0 (ECHILD): the child was reaped elsewhere and its id may be reused,
  // so it must never be signalled again.
  exit_code = done > 0 ? posix::exit_code_of(status) : -1;
  reaped = true;
  return true;
}

namespace {

struct ChildPipes {
  std::pair<UniqueFd, UniqueFd> in, out, err;
};

[[nodiscard]] Result<ChildPipes> make_child_pipes(bool pipe_stdin) {
  ChildPipes pipes;
  for (auto* pipe : {&pipes.out, &pipes.err}) {
    KIV_TRY_ASSIGN(auto made, posix::make_pipe());
    *pipe = std::move(made);
  }
  if (pipe_stdin) {
    KIV_TRY_ASSIGN(auto made, posix::make_pipe());
    pipes.in = std::move(made);
  }
  return pipes;
}

int plan_actions(posix::SpawnActions& actions, const ChildPipes& pipes,
                 const ChildOptions& options) {
  int err = pipes.in.first.valid() ? actions.duplicate(pipes.in.first.get(), STDIN_FILENO)
                                   : actions.open_null(STDIN_FILENO, O_RDONLY);
  if (err == 0) err = actions.duplicate(pipes.out.second.get(), STDOUT_FILENO);
  if (err == 0) err = actions.duplicate(pipes.err.second.get(), STDERR_FILENO);
  if (err == 0 && options.cwd) err = actions.change_directory(*options.cwd);
  if (err == 0) err = actions.close_above_stderr();
  return err;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ChildOptions& options) {
  KIV_TRY_ASSIGN(auto pipes, make_child_pipes(options.pipe_stdin));
  posix::SpawnActions actions;
  if (int err = plan_actions(actions, pipes, options); err != 0)
    return fail(Error::io(posix::spawn_error_text("posix_spawn_file_actions", err)));
  // The child changes directory before exec, so a relative program path is
  // made absolute against ours first.
  fs::path exe = options.cwd ? fs::absolute(options.exe) : options.exe;
  auto argv = posix::argument_list(exe.native(), options.args);
  auto envp = posix::environment_list(options.env.value_or(std::vector<EnvPair>{}));
  posix::SpawnAttributes attributes;
  auto impl = std::make_unique<Impl>();
  impl->reaped = true;  // nothing to reap until the spawn succeeds
  int err = ::posix_spawn(&impl->pid, exe.c_str(), actions.get(), attributes.get(), argv.data(),
                          options.env ? envp.data() : environ);
  if (err != 0) return fail(Error::io(posix::spawn_error_text("posix_spawn", err)));
  impl->reaped = false;
  impl->stdin_fd = std::move(pipes.in.second);
  KIV_TRY(start_reader(impl->out, std::move(pipes.out.first)));
  KIV_TRY(start_reader(impl->err, std::move(pipes.err.first)));
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

uint32_t child_pid(const ChildProcess::Impl& impl) { return static_cast<uint32_t>(impl.pid); }

ChildOutputBuffer& child_output(ChildProcess::Impl& impl, ChildStream stream) {
  return stream == ChildStream::out ? impl.out.buffer : impl.err.buffer;
}

Result<> ChildProcess::write_stdin(std::string_view text) {
  if (!impl_->stdin_fd.valid()) return fail(Error::io("standard input is not piped"));
  while (!text.empty()) {
    ssize_t written = ::write(impl_->stdin_fd.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(posix::errno_error("write to child failed", errno));
    if (written == 0) return fail(Error::io("write to child wrote nothing"));
    text.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

void ChildProcess::close_stdin() { impl_->stdin_fd.reset(); }

void ChildProcess::close_stdout() { impl_->out.stop(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  while (!impl_->try_reap()) {
    if (std::chrono::steady_clock::now() - start >= timeout) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!impl_->drained) {
    // The output the child wrote before it ended is read in full first,
    // unless a process it left behind keeps the pipes open.
    auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    impl_->out.buffer.wait_finished(grace);
    impl_->err.buffer.wait_finished(grace);
    impl_->drained = true;
  }
  return impl_->exit_code;
}

bool ChildProcess::interrupt() {
  if (impl_->try_reap()) return false;
  return ::kill(impl_->pid, SIGINT) == 0;
}

void ChildProcess::kill() {
  if (!impl_->try_reap()) ::kill(impl_->pid, SIGKILL);
}

}  // namespace kiv::platform

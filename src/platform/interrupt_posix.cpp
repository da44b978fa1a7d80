#include "platform/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/console.h"

namespace kiv::platform {

namespace {

// The write end of the self-pipe; the signal handler may only touch this.
volatile sig_atomic_t g_wake_fd = -1;

extern "C" void on_interrupt_signal(int) {
  int saved = errno;
  char byte = 1;
  // A full pipe already holds a pending wake-up, so a failed write loses nothing.
  [[maybe_unused]] ssize_t ignored = ::write(g_wake_fd, &byte, 1);
  errno = saved;
}

// Runs `action` once per byte read from the pipe, outside any signal handler.
void run_actions(int read_fd, const std::function<void()>& action) {
  for (;;) {
    char byte = 0;
    ssize_t got = ::read(read_fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    try {
      action();
    } catch (const std::exception& e) {
      (void)write_stderr(std::string("interrupt action failed: ") + e.what() + "\n");
    } catch (...) {
      (void)write_stderr("interrupt action failed\n");
    }
  }
}

bool catch_signal(int signal_number) {
  struct sigaction handler {};
  handler.sa_handler = on_interrupt_signal;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESTART;
  return ::sigaction(signal_number, &handler, nullptr) == 0;
}

}  // namespace

bool install_interrupt_handler(std::function<void()> action) {
  static std::mutex lock;
  static bool installed = false;
  std::lock_guard guard(lock);
  if (installed) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the handler must never block
  g_wake_fd = fds[1];
  // SIGHUP, which a closing terminal sends, ends a listener as SIGTERM does.
  if (!catch_signal(SIGINT) || !catch_signal(SIGTERM) || !catch_signal(SIGHUP)) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    g_wake_fd = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  // The reader thread lives as long as the process; the pipe is never closed.
  std::thread(run_actions, fds[0], std::move(action)).detach();
  installed = true;
  return true;
}

}  // namespace kiv::platform

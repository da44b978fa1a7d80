// A child program for the interrupt-hook test. It installs the hook, raises
// SIGINT and then SIGTERM at itself and prints one line per run of the action:
// "action on other thread" or "action on signalling thread". Then it prints
// "second install refused" or "second install accepted", and ends with 0.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/process.h"

namespace platform = kiv::platform;

namespace {
std::mutex lock;
std::condition_variable ran;
int runs = 0;
std::string report;
}  // namespace

int main() {
  platform::ignore_broken_pipe();
  const auto main_thread = std::this_thread::get_id();
  bool installed = platform::install_interrupt_handler([main_thread] {
    std::lock_guard guard(lock);
    report += std::this_thread::get_id() == main_thread ? "action on signalling thread\n"
                                                        : "action on other thread\n";
    ++runs;
    ran.notify_all();
  });
  if (!installed) return 3;
  for (int signal_number : {SIGINT, SIGTERM}) {
    std::unique_lock guard(lock);
    int before = runs;
    std::raise(signal_number);  // the action waits for the lock, which wait_for releases
    if (!ran.wait_for(guard, std::chrono::seconds(5), [&] { return runs > before; })) return 4;
  }
  bool again = platform::install_interrupt_handler([] {});
  std::lock_guard guard(lock);
  report += again ? "second install accepted\n" : "second install refused\n";
  return platform::write_stdout(report) ? 0 : 5;
}

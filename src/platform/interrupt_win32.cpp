// Ctrl-C and Ctrl-Break through a console control handler. Windows already
// runs the handler on a thread of its own, so it may call the action directly.
#include "platform/interrupt.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <mutex>

namespace kiv::platform {

namespace {

std::mutex install_lock;
bool installed = false;
// Set once, before the handler is registered, and never changed afterwards.
std::atomic<std::function<void()>*> interrupt_action{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (auto* action = interrupt_action.load()) (*action)();
  return TRUE;  // handled: the default handler would end the process
}

}  // namespace

bool install_interrupt_handler(std::function<void()> action) {
  std::lock_guard guard(install_lock);
  if (installed) return false;
  // Deliberately never freed: the handler may run until the process ends.
  interrupt_action.store(new std::function<void()>(std::move(action)));
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    delete interrupt_action.exchange(nullptr);
    return false;
  }
  installed = true;
  return true;
}

}  // namespace kiv::platform

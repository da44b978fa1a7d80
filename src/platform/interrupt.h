// The console interrupt hook.
//
// Windows: a console control handler for Ctrl-C and Ctrl-Break. POSIX: SIGINT,
// SIGTERM and SIGHUP (a closing terminal). The action runs on a thread of its own, never inside a
// signal handler, once per interrupt. Only one hook exists per process.
#pragma once

#include <functional>

namespace kiv::platform {

// Installs `action` as the process's interrupt hook. Returns false when a hook
// is already installed (the first installation wins) or the system refuses.
bool install_interrupt_handler(std::function<void()> action);

}  // namespace kiv::platform

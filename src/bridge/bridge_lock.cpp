/*
 * Takes the site's lock file under the bridge's directory, and tells whether a bridge runs by
 * trying that same lock with no wait and reading a timeout as yes.
 */
#include "bridge/bridge_lock.h"

#include "bridge/bridge_db.h"

namespace kiv::bridge {

Result<platform::FileLock> take_bridge_lock(const Home& home, std::chrono::milliseconds wait) {
  KIV_TRY(platform::create_private_directories(bridge_dir(home)));
  return platform::FileLock::acquire_within(bridge_dir(home) / "bridge.lock", wait);
}

std::optional<bool> bridge_runs(const Home& home) {
  auto lock = take_bridge_lock(home, std::chrono::milliseconds(0));
  if (lock) return false;
  if (lock.error().kind == ErrorKind::timed_out) return true;
  return std::nullopt;
}

}  // namespace kiv::bridge

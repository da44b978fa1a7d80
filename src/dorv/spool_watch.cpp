/*
 * Compares data versions of the kept connection to tell whether a take is worth making. A look
 * runs in order: may_hold fixes the version, the caller takes, and remember_empty confirms that
 * same version or the caller forgets.
 */
#include "dorv/spool_watch.h"

#include "common/home_paths.h"
#include "common/spool.h"

namespace kiv::dorv {

void SpoolWatch::open(const std::string& agent_id, const Home& home, platform::MonoInstant now) {
  agent_id_ = agent_id;
  home_ = home;
  watching_ = true;
  kept_ = KeptConnection(spool_path(perch_dir(home, agent_id)),
                         [agent_id, home] { return open_spool(agent_id, home); });
  reopen();
  next_file_check_ = now + kFileCheckInterval;
}

void SpoolWatch::check_files(platform::MonoInstant now) {
  if (!watching_) return;
  if (next_file_check_ && now < *next_file_check_) return;
  next_file_check_ = now + kFileCheckInterval;
  if (!kept_.current()) reopen();
}

std::optional<int64_t> SpoolWatch::version() {
  auto read = kept_.data_version();
  if (!read) return std::nullopt;
  return *read;
}

bool SpoolWatch::may_hold(SpoolRows rows, platform::MonoInstant now) {
  check_files(now);
  look_version_ = version();
  const auto& empty_at = rows == SpoolRows::pending ? empty_pending_ : empty_undelivered_;
  // An unreadable version or a missing empty answer both mean the take must go ahead.
  return !look_version_ || empty_at != look_version_;
}

void SpoolWatch::remember_empty(SpoolRows rows, int64_t now_secs) {
  std::optional<int64_t> empty_at;
  // If the look began at version 7 and it now reads 8, a commit landed meanwhile and nothing is
  // remembered.
  if (look_version_ && version() == look_version_) {
    auto pending = count_pending_messages(agent_id_, home_, now_secs);
    if (pending && *pending == 0) empty_at = look_version_;
  }
  // Assigned even when unconfirmed, which clears any older pending answer.
  empty_pending_ = empty_at;
  if (rows == SpoolRows::undelivered) empty_undelivered_ = empty_at;
}

void SpoolWatch::forget() {
  empty_pending_.reset();
  empty_undelivered_.reset();
}

void SpoolWatch::reopen() {
  forget();
  look_version_.reset();
  kept_.reopen();
}

}  // namespace kiv::dorv

#include "dorv/whoami.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/info_json.h"
#include "common/perch_lock.h"
#include "common/project_history.h"
#include "common/sender.h"
#include "common/trace.h"
#include "common/types.h"
#include "dorv/cli_commands.h"
#include "dorv/limit_settings.h"
#include "dorv/turn_watch.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

constexpr int kUsageError = exit_code(ExitStatus::usage);
// Beyond this many sessions of one project the names are not worth probing.
constexpr int kMaxSuffix = 999;

std::string project_name() {
  // project_names gives the repository folder's name first and the origin's
  // name second when they differ; the origin's name is the one other
  // machines' clones share.
  auto names = project_names();
  if (names.empty()) return "agent";
  return names.back();
}

std::optional<std::string> chosen_id() {
  auto given = platform::get_env("KIV_AGENT");
  if (!given || given->empty()) return std::nullopt;
  return given;
}

// What is known of the sessions in a home, read once per decision.
struct SessionBook {
  std::optional<SessionKey> me;
  std::vector<SessionRecord> records;
  // The home, when its dorvery folder exists.
  std::optional<Home> perches_home;

  bool is_me(const SessionKey& key) const {
    return me && key.session_id == me->session_id && key.claude_pid == me->claude_pid;
  }
  bool same_process(const SessionKey& key) const {
    return me && me->claude_pid != 0 && key.claude_pid == me->claude_pid;
  }
  // A record of another Claude Code process that still runs.
  bool held_by_other_live(const SessionRecord& r) const {
    return !is_me(r.key) && !same_process(r.key) && r.key.claude_pid != 0 &&
           process_alive(r.key.claude_pid);
  }
  bool claimed_by_other(std::string_view id) const {
    for (const auto& r : records)
      if (r.agent_id == id && held_by_other_live(r)) return true;
    return false;
  }
  // A listener of this session: under this Claude Code process, or recorded
  // with this session's id.
  bool listener_is_mine(const InfoJson& info) const {
    if (!me) return false;
    if (me->claude_pid != 0 && info.parent_pid == me->claude_pid) return true;
    return info.session_id == me->session_id;
  }
  // The recorded id of this session: its own record, one of the same
  // process (before a /clear), or one of the same session id whose process
  // has ended (a later --resume).
  std::optional<std::string> recorded() const {
    if (!me) return std::nullopt;
    for (const auto& r : records)
      if (is_me(r.key)) return r.agent_id;
    for (const auto& r : records)
      if (same_process(r.key)) return r.agent_id;
    for (const auto& r : records)
      if (r.key.session_id == me->session_id && !held_by_other_live(r)) return r.agent_id;
    return std::nullopt;
  }
  bool taken(std::string_view id) const {
    if (claimed_by_other(id)) return true;
    if (!perches_home) return false;
    auto perch = perch_dir(*perches_home, id);
    if (!perch_served(perch)) return false;
    auto info = read_info(perch);
    return !info || !listener_is_mine(*info);
  }
  // A perch that a listener of this session serves.
  std::optional<std::string> served_for_me() const {
    if (!me || !perches_home) return std::nullopt;
    std::error_code ec;
    for (fs::directory_iterator it(dorvery_dir(*perches_home), ec), end; !ec && it != end;
         it.increment(ec)) {
      auto info = read_info(it->path());
      if (!info || !listener_is_mine(*info) || claimed_by_other(info->dorv_id)) continue;
      auto id = platform::path_to_utf8(it->path().filename());
      if (id && *id == info->dorv_id && perch_served(it->path())) return id;
    }
    return std::nullopt;
  }
  std::string first_free() const {
    auto base = agent_id_from_name(project_name());
    for (int n = 1; n <= kMaxSuffix; ++n) {
      auto id = n == 1 ? base : base + "-" + std::to_string(n);
      if (!taken(id)) return id;
    }
    return base + "-" + std::to_string(kMaxSuffix + 1);
  }
};

SessionBook read_book(const std::optional<SessionKey>& session, const std::optional<Home>& home) {
  SessionBook book{session, {}, existing_dorvery(home) ? home : std::nullopt};
  if (home && session && usable_session_id(session->session_id))
    book.records = read_session_records(*home);
  return book;
}

[[nodiscard]] Result<std::string> checked_chosen_id(const std::string& id) {
  if (auto valid = check_chosen_agent_id(id); !valid) return fail(valid.error());
  return id;
}

[[nodiscard]] Result<std::string> claimed_id(const SessionKey& session, const Home& home);

}  // namespace

std::optional<fs::path> existing_dorvery(const std::optional<Home>& home) {
  if (!home) return std::nullopt;
  auto dorvery = dorvery_dir(*home);
  std::error_code ec;
  if (!fs::is_directory(dorvery, ec)) return std::nullopt;
  return dorvery;
}

std::optional<SessionKey> current_session() {
  auto id = platform::get_env("CLAUDE_CODE_SESSION_ID");
  if (!id || id->empty()) return std::nullopt;
  SessionKey key{*id, 0};
  if (auto pid = platform::get_env("CLAUDE_PID")) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(pid->data(), pid->data() + pid->size(), value);
    if (ec == std::errc() && end == pid->data() + pid->size()) key.claude_pid = value;
  }
  return key;
}

bool perch_served(const fs::path& perch) {
  if (auto served = perch_is_served(perch)) return *served;
  auto pid = read_info_pid(perch);
  return pid && process_alive(*pid);
}

Result<std::string> session_agent_id(const std::optional<SessionKey>& session,
                                     const std::optional<Home>& home) {
  if (auto given = chosen_id()) return checked_chosen_id(*given);
  auto book = read_book(session, home);
  if (auto recorded = book.recorded()) return *recorded;
  if (auto served = book.served_for_me()) return *served;
  return book.first_free();
}

Result<ClaimedAgent> claim_session_agent(const SessionKey& session, const Home& home) {
  auto lock = lock_sessions(home);
  auto book = read_book(session, home);
  ClaimedAgent claimed;
  for (const auto& r : book.records) claimed.process_known |= book.same_process(r.key);
  if (auto given = chosen_id()) {
    KIV_TRY_ASSIGN(auto id, checked_chosen_id(*given));
    claimed.agent_id = id;
  } else if (auto recorded = book.recorded(); recorded && !book.taken(*recorded)) {
    claimed.agent_id = *recorded;
  } else if (auto served = book.served_for_me()) {
    claimed.agent_id = *served;
  } else {
    claimed.agent_id = book.first_free();
  }
  if (!usable_session_id(session.session_id)) return claimed;
  // The process keeps one record: the one of its current session id.
  for (const auto& r : book.records)
    if (book.same_process(r.key) && !book.is_me(r.key)) remove_session_record(home, r.key);
  (void)write_session_record(home, {session, claimed.agent_id});
  return claimed;
}

std::vector<std::string> agents_of_session(const Home& home, const SessionKey& session) {
  auto book = read_book(session, home);
  std::vector<std::string> agents;
  if (!book.perches_home) return agents;
  auto recorded = book.recorded();
  std::error_code ec;
  for (fs::directory_iterator it(dorvery_dir(*book.perches_home), ec), end; !ec && it != end;
       it.increment(ec)) {
    auto info = read_info(it->path());
    if (!info) continue;
    auto id = platform::path_to_utf8(it->path().filename());
    if (!id || *id != info->dorv_id) continue;
    bool mine = *id == recorded ||
                (session.claude_pid != 0 && info->parent_pid == session.claude_pid) ||
                (info->session_id == session.session_id && !book.claimed_by_other(*id));
    if (mine && perch_served(it->path())) agents.push_back(*id);
  }
  return agents;
}

namespace {

[[nodiscard]] Result<std::string> claimed_id(const SessionKey& session, const Home& home) {
  KIV_TRY_ASSIGN(auto claimed, claim_session_agent(session, home));
  return claimed.agent_id;
}

}  // namespace

int run_whoami(bool listen) {
  auto session = current_session();
  auto home = find_home();
  auto id = listen && session ? claimed_id(*session, home ? *home : resolve_home())
                              : session_agent_id(session, home);
  if (!id) {
    (void)platform::write_stderr("dorv: KIV_AGENT: " + id.error().message + "\n");
    return kUsageError;
  }
  if (!listen) {
    (void)platform::write_stdout(*id + "\n");
    return 0;
  }
  // A stop marker left for a listener that has ended (the SessionEnd hook may
  // be cut short) is cleared by the listener's start-up once it holds the perch.
  ListenerOptions poll;
  poll.agent_id = *id;
  poll.live = true;
  if (auto limits = limit_settings(std::nullopt, std::nullopt))
    poll.limits = *limits;
  else
    print_warning(limits.error().message + "; the default limits apply");
  if (session) poll.session_id = session->session_id;
  // A hand-off child gets no --session-id; it takes the session from here.
  if (session) platform::set_env("DORV_SESSION_ID", session->session_id);
  // No hook follows an interrupted turn; the watch ends it from the transcript.
  TurnWatch watch(perch_dir(home ? *home : resolve_home(), *id));
  return run_poll(poll);
}

}  // namespace kiv::dorv

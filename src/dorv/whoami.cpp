#include "dorv/whoami.h"

#include <filesystem>
#include <system_error>

#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/error.h"
#include "common/file_util.h"
#include "common/info_json.h"
#include "common/project_history.h"
#include "common/sender.h"
#include "common/types.h"
#include "dorv/cli_commands.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

constexpr int kUsageError = exit_code(ExitStatus::usage);
// Beyond this many sessions of one project the names are not worth probing.
constexpr int kMaxSuffix = 999;

bool listener_alive(const InfoJson& info) {
  return info.pid.is_number() && process_alive(std::get<uint32_t>(info.pid.value));
}

std::string project_name() {
  // project_names gives the repository folder's name first and the origin's
  // name second when they differ; the origin's name is the one other
  // machines' clones share.
  auto names = project_names();
  if (names.empty()) return "agent";
  return names.back();
}

enum class Holder { nobody, this_session, other_session };

Holder holder_of(const std::optional<fs::path>& dorvery, const std::string& id,
                 const std::optional<std::string>& session_id) {
  if (!dorvery) return Holder::nobody;
  auto info = read_info(perch_dir(*dorvery, id));
  if (!info || !listener_alive(*info)) return Holder::nobody;
  if (session_id && info->session_id == *session_id) return Holder::this_session;
  return Holder::other_session;
}

}  // namespace

std::optional<fs::path> existing_dorvery(const std::optional<Home>& home) {
  if (!home) return std::nullopt;
  auto dorvery = dorvery_dir(*home);
  std::error_code ec;
  if (!fs::is_directory(dorvery, ec)) return std::nullopt;
  return dorvery;
}

std::string agent_id_from_name(std::string_view name) {
  std::string id;
  for (unsigned char c : name) {
    bool refused = c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':' || c == ' ';
    id.push_back(refused ? '-' : static_cast<char>(c));
  }
  if (id.empty() || id == "." || id == ".." || !check_agent_id(id)) return "agent";
  return id;
}

std::vector<std::string> live_agents_of_session(const fs::path& dorvery,
                                                std::string_view session_id) {
  std::vector<std::string> agents;
  std::error_code ec;
  for (fs::directory_iterator it(dorvery, ec), end; !ec && it != end; it.increment(ec)) {
    auto info = read_info(it->path());
    if (!info || info->session_id != session_id || !listener_alive(*info)) continue;
    auto id = platform::path_to_utf8(it->path().filename());
    if (id && *id == info->dorv_id) agents.push_back(*id);
  }
  return agents;
}

Result<std::string> session_agent_id(const std::optional<std::string>& session_id,
                                     const std::optional<fs::path>& dorvery) {
  if (auto given = platform::get_env("KIV_AGENT"); given && !given->empty()) {
    if (auto valid = check_agent_id(*given); !valid) return fail(valid.error());
    return *given;
  }
  auto base = agent_id_from_name(project_name());
  for (int n = 1; n <= kMaxSuffix; ++n) {
    auto id = n == 1 ? base : base + "-" + std::to_string(n);
    if (holder_of(dorvery, id, session_id) != Holder::other_session) return id;
  }
  return base + "-" + std::to_string(kMaxSuffix + 1);
}

int run_whoami(bool listen) {
  auto session_id = platform::get_env("CLAUDE_CODE_SESSION_ID");
  if (session_id && session_id->empty()) session_id.reset();
  auto id = session_agent_id(session_id, existing_dorvery(find_home()));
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
  poll.session_id = session_id;
  // A hand-off child gets no --session-id; it takes the session from here.
  if (session_id) platform::set_env("DORV_SESSION_ID", *session_id);
  return run_poll(poll);
}

}  // namespace kiv::dorv

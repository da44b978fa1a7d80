/*
 * Stores which agent a session is as one JSON file per key, where the file name and the content
 * must agree. Writing goes through a temporary file and a rename; reading lists the folder and
 * drops whatever fails the checks. None of these calls takes the lock itself: a caller that reads,
 * decides and then writes holds it around all three.
 */
#include "dorv/session_record.h"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/agent_id.h"
#include "common/file_util.h"
#include "common/json_limited.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSessionIdBytes = 128;
constexpr auto kLockWait = std::chrono::seconds(3);

fs::path record_path(const Home& home, const SessionKey& key) {
  // Session "ab" with pid 7 gives "ab.7.json".
  return sessions_dir(home) / (key.session_id + "." + std::to_string(key.claude_pid) + ".json");
}

std::optional<SessionRecord> parse_record(const std::string& text) {
  auto doc = parse_json_limited<nlohmann::json>(text);
  if (!doc.is_object()) return std::nullopt;
  auto session = doc.find("session_id");
  auto pid = doc.find("claude_pid");
  auto agent = doc.find("agent_id");
  // The type is tested before each get, which would throw on a mismatch. Negative and fractional
  // pids are refused, and so is 4294967296, which the cast below would turn into 0.
  if (session == doc.end() || !session->is_string() || agent == doc.end() || !agent->is_string() ||
      pid == doc.end() || !pid->is_number_unsigned() || pid->get<uint64_t>() > UINT32_MAX)
    return std::nullopt;
  SessionRecord record{{session->get<std::string>(), static_cast<uint32_t>(pid->get<uint64_t>())},
                       agent->get<std::string>()};
  if (!usable_session_id(record.key.session_id) || !check_agent_id(record.agent_id))
    return std::nullopt;
  return record;
}

}  // namespace

fs::path sessions_dir(const Home& home) { return home.dir / "sessions"; }

bool usable_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > kMaxSessionIdBytes) return false;
  // With no dot or slash let through, an id cannot lead out of the folder.
  for (char c : session_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<SessionRecord> read_session_records(const Home& home) {
  std::vector<SessionRecord> records;
  std::error_code ec;
  // An error while listing ends the loop, and the records found so far are returned.
  for (fs::directory_iterator it(sessions_dir(home), ec), end; !ec && it != end; it.increment(ec)) {
    // This also passes over the lock file and a leftover "ab.7.json.tmp", whose extension is
    // ".tmp".
    if (it->path().extension() != ".json") continue;
    auto text = read_whole_file(it->path());
    if (!text) continue;
    auto record = parse_record(*text);
    // A record is found by its file name: one whose content names another
    // key is not trusted.
    if (record && it->path() == record_path(home, record->key)) records.push_back(*record);
  }
  return records;
}

Result<> write_session_record(const Home& home, const SessionRecord& record) {
  std::error_code ec;
  // The error is not looked at here: without the folder, the write below fails and reports it.
  fs::create_directories(sessions_dir(home), ec);
  nlohmann::ordered_json doc = {{"session_id", record.key.session_id},
                                {"claude_pid", record.key.claude_pid},
                                {"agent_id", record.agent_id}};
  auto path = record_path(home, record.key);
  auto temp = path;
  temp += ".tmp";
  KIV_TRY(write_whole_file(temp, doc.dump()));
  if (auto moved = platform::replace_file(temp, path); !moved) {
    remove_quietly(temp);
    return fail(moved.error());
  }
  return {};
}

void remove_session_record(const Home& home, const SessionKey& key) {
  // The id becomes part of a path to delete, so an unusable one is ignored.
  if (usable_session_id(key.session_id)) remove_quietly(record_path(home, key));
}

std::optional<platform::FileLock> lock_sessions(const Home& home) {
  std::error_code ec;
  fs::create_directories(sessions_dir(home), ec);
  auto lock = platform::FileLock::acquire_within(sessions_dir(home) / ".lock", kLockWait);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace kiv::dorv

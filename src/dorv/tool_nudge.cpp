#include "dorv/tool_nudge.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>

#include "base/utf8.h"
#include "common/file_util.h"
#include "common/home_paths.h"
#include "dorv/event_text.h"
#include "dorv/hook_command.h"
#include "dorv/urgent_mark.h"
#include "platform/env.h"
#include "platform/files.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

constexpr auto kLockWait = std::chrono::milliseconds(2000);

// One file's size and modification time; size -1 when it is missing.
struct FileStamp {
  int64_t size = -1;
  int64_t time = 0;
  bool operator==(const FileStamp&) const = default;
};

// What .nudged keeps: the highest row id told, and the spool's files as they
// were at the look that told it (or found nothing new).
struct NudgeState {
  int64_t told = 0;
  FileStamp db;
  FileStamp wal;
  int64_t looked_at = 0;
};

FileStamp stamp_of(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return {};
  auto time = modified_time(file);
  if (!time) return {};
  return {static_cast<int64_t>(size), time->time_since_epoch().count()};
}

fs::file_time_type file_time(int64_t count) {
  return fs::file_time_type(fs::file_time_type::duration(count));
}

std::optional<fs::file_time_type> time_of(const FileStamp& stamp) {
  if (stamp.size < 0) return std::nullopt;
  return file_time(stamp.time);
}

std::string state_text(const NudgeState& s) {
  std::ostringstream out;
  out << "told " << s.told << "\ndb " << s.db.size << ' ' << s.db.time << "\nwal " << s.wal.size
      << ' ' << s.wal.time << "\nlooked " << s.looked_at << '\n';
  return out.str();
}

// A missing or damaged file reads as nothing told: at worst the waiting
// messages are announced once more.
NudgeState parse_state(const std::string& text) {
  NudgeState s;
  std::istringstream in(text);
  std::string told, db, wal, looked;
  in >> told >> s.told >> db >> s.db.size >> s.db.time >> wal >> s.wal.size >> s.wal.time >>
      looked >> s.looked_at;
  if (!in || told != "told" || db != "db" || wal != "wal" || looked != "looked") return {};
  return s;
}

// The first `limit` code points of `text` (ill-formed bytes as U+FFFD), and
// "..." when it was longer.
std::string cut_text(std::string_view text, std::size_t limit) {
  const std::string whole = utf8_lossy(text);
  std::string_view rest = whole;
  std::size_t kept = 0;
  while (!rest.empty() && kept < limit) {
    auto point = first_code_point(rest);
    std::size_t length = point ? point->length : 1;
    rest.remove_prefix(length);
    ++kept;
  }
  std::string out = whole.substr(0, whole.size() - rest.size());
  return rest.empty() ? out : out + "...";
}

std::string message_line(std::size_t number, const InboxRow& row) {
  std::string from = row.from_id.empty() ? "(no sender)" : row.from_id;
  std::string line = std::to_string(number) + ". from \"" + escape_attr(cut_text(from, 64)) + "\"";
  if (is_urgent(row.body))
    return line + ", urgent, whole text: " +
           escape_body(cut_text(row.body.substr(kUrgentMark.size()), kNudgeUrgentLength));
  std::string_view body = row.body;
  return line + ": " +
         escape_body(cut_text(body.substr(0, body.find_first_of("\r\n")), kNudgeLineLength));
}

// Whether the spool's files are as at the last look, and were then old
// enough that no write since can have left them so.
bool unmoved(const NudgeState& state, const FileStamp& db, const FileStamp& wal) {
  if (state.looked_at == 0 || !(state.db == db) || !(state.wal == wal)) return false;
  const auto looked_at = file_time(state.looked_at);
  return !time_may_hide_writes(time_of(db), looked_at) &&
         !time_may_hide_writes(time_of(wal), looked_at);
}

}  // namespace

bool nudge_enabled() {
  auto value = platform::get_env("KIV_NUDGE");
  return !value || (*value != "0" && *value != "off");
}

std::string nudge_text(std::string_view agent_id, const std::vector<InboxRow>& fresh) {
  const std::string count = std::to_string(fresh.size());
  std::string text =
      "kiv: " + count + (fresh.size() == 1 ? " new message waits" : " new messages wait") +
      " for you (agent \"" + escape_attr(agent_id) +
      "\") while you work. Read now with `dorv inbox " + shell_quoted(agent_id) +
      " --take`; otherwise " +
      (fresh.size() == 1 ? "it comes as an EVENT line" : "they come as EVENT lines") +
      " when your turn ends. The texts below are escaped as EVENT bodies are.";
  for (std::size_t i = 0; i < fresh.size() && i < kNudgeListed; ++i)
    text += "\n" + message_line(i + 1, fresh[i]);
  if (fresh.size() > kNudgeListed)
    text += "\n... and " + std::to_string(fresh.size() - kNudgeListed) + " more";
  return text;
}

std::string take_nudge(const Home& home, std::string_view agent_id, fs::file_time_type looked_at) {
  const fs::path perch = perch_dir(home, agent_id);
  const fs::path spool = spool_path(perch);
  if (!entry_exists(spool)) return {};
  auto lock = platform::FileLock::acquire_within(perch / ".nudged.lock", kLockWait);
  if (!lock) return {};
  const fs::path state_file = perch / ".nudged";
  NudgeState state = parse_state(read_whole_file(state_file).value_or(""));
  // Stamped before the read, so that a write after it moves the stamp.
  const FileStamp db = stamp_of(spool);
  const FileStamp wal = stamp_of(fs::path(spool).concat("-wal"));
  if (unmoved(state, db, wal)) return {};
  auto since = read_inbox_since(agent_id, home, state.told);
  if (!since) return {};
  NudgeState next{state.told, db, wal, looked_at.time_since_epoch().count()};
  if (since->last_id != 0 && since->last_id < state.told) next.told = 0;  // made anew
  for (const auto& row : since->rows) next.told = std::max(next.told, row.id);
  // A nudge that cannot be remembered would be told again at every tool call.
  if (!write_whole_file(state_file, state_text(next))) return {};
  return since->rows.empty() ? std::string() : nudge_text(agent_id, since->rows);
}

}  // namespace kiv::dorv

// The entries come from four read-only looks: the agent's delivery history
// and the messages still waiting in its spool, and with --with the same two
// of the other agent, where the messages this agent sent it are. A message
// is in one of them only: a spool row is shown while it waits, and its
// delivery once the listener wrote it.
#include "dorv/cli_history.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "common/dorvery.h"
#include "common/file_util.h"
#include "common/history_store.h"
#include "common/spool_inbox.h"
#include "dorv/cli_output.h"
#include "dorv/text_table.h"
#include "dorv/time_text.h"
#include "platform/console.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPreviewLength = 80;

// One message in the form both printers share, whether it came from a delivery record or a spool
// row.
struct Entry {
  int64_t at = 0;
  bool sent = false;  // by the agent, to --with
  std::string from;
  std::string to;
  std::string state;  // delivered, waiting, held
  std::string body;
};

// Case is ignored byte by byte through tolower, so in the C locale only ASCII letters fold.
bool contains_folded(std::string_view text, std::string_view needle) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes of
  // UTF-8 text can be where char is signed.
  auto fold = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [&](char a, char b) { return fold(a) == fold(b); });
  // An empty needle matches everything. The extra test is for empty text, where search returns
  // begin, which equals end.
  return it != text.end() || needle.empty();
}

// The entries of `owner`'s records from `from` (any sender when absent).
[[nodiscard]] Result<std::vector<Entry>> entries_of(const std::string& owner,
                                                    const std::optional<std::string>& from,
                                                    bool sent, int64_t since, const Home& home) {
  std::vector<Entry> entries;
  KIV_TRY_ASSIGN(auto delivered, read_history(perch_dir(home, owner), since));
  for (auto& row : delivered)
    if (!from || row.from_id == *from)
      entries.push_back({row.at, sent, row.from_id, owner, "delivered", std::move(row.body)});
  // read_inbox takes no time bound, so the loop below applies `since` itself; a row created
  // exactly at `since` is kept.
  KIV_TRY_ASSIGN(auto waiting, read_inbox(owner, home));
  for (auto& row : waiting)
    if ((!from || row.from_id == *from) && row.created_at >= since)
      entries.push_back({row.created_at, sent, row.from_id, owner, row.held ? "held" : "waiting",
                         std::move(row.body)});
  return entries;
}

// Gathers first, then filters, sorts and cuts. An error from either agent's records ends the whole
// collection, so a partial history is not shown.
[[nodiscard]] Result<std::vector<Entry>> collect(const HistoryArgs& a, int64_t now,
                                                 const Home& home) {
  // With now 5000 and since_secs 600 the bound is 4400; without since_secs, INT64_MIN lets every
  // time through.
  const int64_t since = a.since_secs ? now - *a.since_secs : INT64_MIN;
  KIV_TRY_ASSIGN(auto entries, entries_of(a.agent_id, a.with, false, since, home));
  if (a.with) {
    // The roles swap here: the other agent owns the records and this agent is the sender looked
    // for, hence `sent` is true.
    KIV_TRY_ASSIGN(auto sent, entries_of(*a.with, a.agent_id, true, since, home));
    entries.insert(entries.end(), sent.begin(), sent.end());
  }
  // Filtering comes before the limit, so the limit counts matching messages only.
  if (a.grep)
    std::erase_if(entries, [&](const Entry& e) { return !contains_folded(e.body, *a.grep); });
  // Stability keeps entries of the same second in the order they were gathered: received before
  // sent, and delivered before waiting for each owner.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return x.at < y.at; });
  // The oldest are at the front after the sort, so they go first: 53 entries with a limit of 50
  // lose the first 3. A limit of 0 or less keeps all.
  if (a.limit > 0 && static_cast<int64_t>(entries.size()) > a.limit)
    entries.erase(entries.begin(), entries.end() - a.limit);
  return entries;
}

// Falls back to the bare epoch number when no local time can be made; substr leaves a text shorter
// than 19 characters whole.
std::string local_time(int64_t at) {
  auto text = local_clock_text(at);
  return text ? text->substr(0, 19) : std::to_string(at);
}

void print_table(const std::vector<Entry>& entries) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(entries.size());
  for (const auto& e : entries)
    cells.push_back({local_time(e.at), e.sent ? "out" : "in", e.from.empty() ? "-" : e.from,
                     e.state, first_line(e.body, kPreviewLength)});
  (void)platform::write_stdout(render_table({"TIME", "DIR", "FROM", "STATE", "MESSAGE"}, cells));
}

// Bodies are whole here, and a missing local time is an empty string, not null.
void print_entries_json(const std::vector<Entry>& entries) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : entries)
    list.push_back({{"time", e.at},
                    {"local", local_clock_text(e.at).value_or("")},
                    {"direction", e.sent ? "out" : "in"},
                    {"from", e.from},
                    {"to", e.to},
                    {"state", e.state},
                    {"body", e.body}});
  print_json(list);
}

}  // namespace

int run_history(const HistoryArgs& a, int64_t now) {
  const auto home = resolve_home_and_dorvery();
  // Checked first so that an agent without a perch gets an error and exit code 1, not the "no
  // message matches" note with 0.
  if (!entry_exists(perch_dir(home, a.agent_id))) {
    say("dorv: " + a.agent_id + " has no perch: no listener ran for it and nothing was sent to it");
    return 1;
  }
  auto entries = collect(a, now, home);
  if (!entries) {
    say("dorv: cannot read the history: " + entries.error().message);
    return 1;
  }
  // An empty result still prints "[]" for json, and the note below goes to standard error beside
  // it.
  if (a.json) print_entries_json(*entries);
  if (entries->empty())
    say("no message in " + a.agent_id + "'s history matches");
  else if (!a.json)
    print_table(*entries);
  return 0;
}

}  // namespace kiv::dorv

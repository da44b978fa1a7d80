// The looking commands with the real executable: dorv agents, inbox and
// alarms on an empty home and on one with live, busy and dead agents,
// waiting messages and alarms; --json parsed back field by field; inbox
// leaving every spool row as it was; --cancel beside concurrent writers;
// folder names, sender ids and texts that hold terminal controls or invalid
// UTF-8 shown harmlessly in the tables and exactly in --json.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/utf8.h"
#include "cli_support.h"
#include "common/dorvery.h"
#include "common/info_json.h"
#include "common/sqlite_db.h"
#include "common/types.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Drives the real command against a test home and judges it by exit code, standard output and
// standard error. State is set up with the command itself where it can make it, and otherwise by
// writing a file, a spool row or an alarm straight into the home. Tables are checked by line and
// column, and --json is parsed back for the exact values. Two helpers serve the tests: spool_rows
// takes snapshots to compare before and after a look, and terminal_hazard tells whether a printed
// table still holds a raw control character or a broken byte.
class CliListing : public CliTest {};

// Every column of every row of a spool, read with SQLite itself.
std::vector<std::string> spool_rows(const fs::path& spool) {
  auto db = Database::open(spool);
  EXPECT_TRUE(db.has_value());
  // The columns are named and the rows sorted by id, so two snapshots of an untouched spool
  // compare equal. The seven columns here must match the bound of the loop below.
  auto stmt = db->prepare(
      "SELECT id, from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages "
      "ORDER BY id");
  EXPECT_TRUE(stmt.has_value());
  std::vector<std::string> rows;
  // A failed step counts as done, so an error ends the loop instead of repeating it.
  while (stmt->step().value_or(StepResult::done) == StepResult::row) {
    std::string row;
    // A column that yields no text becomes "?", so a row keeps its seven fields and later columns
    // do not shift.
    for (int column = 0; column < 7; ++column) row += stmt->column_text(column).value_or("?") + "|";
    rows.push_back(row);
  }
  return rows;
}

TEST_F(CliListing, EmptyHomeSaysSoAndListsNothing) {
  auto agents = dorv({"agents"});
  EXPECT_EQ(agents.code, 0);
  // The notice goes to standard error, so a script reading standard output gets nothing, or with
  // --json an empty array that still parses.
  EXPECT_EQ(agents.out, "");
  EXPECT_NE(agents.err.find("no agent has a perch yet"), std::string::npos) << agents.err;
  auto json = dorv({"agents", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(Json::parse(json.out), Json::array());
  // Asking for the alarms of an unknown agent succeeds with a notice, while asking for its inbox
  // below fails with exit code 1.
  auto alarms = dorv({"alarms", "nobody"});
  EXPECT_EQ(alarms.code, 0);
  EXPECT_NE(alarms.err.find("no alarm is set for nobody"), std::string::npos) << alarms.err;
  auto inbox = dorv({"inbox", "nobody"});
  EXPECT_EQ(inbox.code, 1);
  EXPECT_NE(inbox.err.find("nobody has no perch"), std::string::npos) << inbox.err;
  EXPECT_FALSE(fs::exists(perch("nobody"))) << "a look must not create a perch";
}

TEST_F(CliListing, AgentsShowsLiveBusyAndDeadListenersWithWhatWaits) {
  auto idle = start_serving_listener("idle");
  auto busy = start_serving_listener("busy");
  auto dead = start_serving_listener("dead");
  // The listener keeps running; the missing marker alone turns its state from idle to busy.
  fs::remove(perch("busy") / ".idle-ready");
  dead.kill();
  // Waiting for the killed process to end matters: until it is gone, dorv agents could still find
  // it listening.
  ASSERT_TRUE(dead.wait(kPatience).has_value());
  // With no listener left to take them, both messages stay in the spool and give the waiting count
  // of 2.
  ASSERT_EQ(dorv({"send", "dead", "--from", "idle", "one"}).code, 0);
  ASSERT_EQ(dorv({"send", "dead", "--from", "idle", "two"}).code, 0);
  ASSERT_EQ(dorv({"alarm", "dead", "--in", "2h", "wake up"}).code, 0);
  // The sooner alarm is set second, so next_alarm has to be the earliest one and not simply the
  // first in the file.
  ASSERT_EQ(dorv({"alarm", "dead", "--in", "10m", "sooner"}).code, 0);

  auto run = dorv({"agents", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  Json list = Json::parse(run.out);
  ASSERT_EQ(list.size(), 3u) << run.out;
  // Keyed by id, the JSON checks do not depend on the order of the list.
  std::map<std::string, Json> by_id;
  for (const auto& agent : list) by_id[agent["id"]] = agent;
  EXPECT_EQ(by_id["idle"]["state"], "listening, idle");
  EXPECT_EQ(by_id["idle"]["pid"], idle.pid());
  EXPECT_EQ(by_id["idle"]["project"], "work");
  EXPECT_EQ(by_id["idle"]["waiting"], 0);
  EXPECT_TRUE(by_id["idle"]["next_alarm"].is_null());
  EXPECT_TRUE(by_id["idle"]["listening_since"].is_string());
  EXPECT_EQ(by_id["busy"]["state"], "listening, busy");
  EXPECT_EQ(by_id["busy"]["pid"], busy.pid());
  EXPECT_EQ(by_id["dead"]["state"], "not listening");
  EXPECT_TRUE(by_id["dead"]["pid"].is_null());
  EXPECT_TRUE(by_id["dead"]["listening_since"].is_null());
  EXPECT_EQ(by_id["dead"]["waiting"], 2);
  const auto& alarm = by_id["dead"]["next_alarm"];
  // A slow start of the command may have let a second pass.
  EXPECT_TRUE(alarm["when"] == "in 10m" || alarm["when"].get<std::string>().rfind("in 9m ", 0) == 0)
      << alarm;
  EXPECT_TRUE(alarm["local"].is_string());
  // The clock is read again here, some time after the alarm was set, so the expected epoch may run
  // ahead by that delay; five seconds of slack absorb it.
  EXPECT_NEAR(alarm["epoch"].get<double>(), static_cast<double>(unix_time_secs() + 600), 5);

  auto table = dorv({"agents"});
  ASSERT_EQ(table.code, 0);
  auto lines = lines_of(table.out);
  // One heading and three agents. The rows come sorted by id (busy, dead, idle), not in the order
  // the listeners were started (idle, busy, dead).
  ASSERT_EQ(lines.size(), 4u) << table.out;
  EXPECT_EQ(lines[0].rfind("AGENT", 0), 0u);
  // Aligned: every row's state starts under the STATE heading.
  const auto state_column = lines[0].find("STATE");
  EXPECT_EQ(lines[1].substr(0, 4), "busy");
  EXPECT_EQ(lines[1].substr(state_column, 15), "listening, busy");
  EXPECT_EQ(lines[2].substr(state_column, 13), "not listening");
  EXPECT_TRUE(lines[2].find("(in 10m)") != std::string::npos ||
              lines[2].find("(in 9m ") != std::string::npos)
      << lines[2];
  EXPECT_EQ(lines[3].substr(state_column, 15), "listening, idle");
}

TEST_F(CliListing, InboxShowsWaitingMessagesOldestFirstAndChangesNoRow) {
  ASSERT_EQ(dorv({"send", "bob", "--from", "alice", "first line\nsecond line"}).code, 0);
  ASSERT_EQ(dorv({"send", "bob", "--from", "carol", std::string(100, 'x')}).code, 0);
  const fs::path spool = perch("bob") / "spool.db";
  {
    auto db = Database::open(spool);
    // Marks carol's row as held directly in the database; the table then shows "(held)" and the
    // JSON gives held as true.
    ASSERT_TRUE(db && db->exec("UPDATE messages SET deferred = 1 WHERE from_id = 'carol'"));
  }
  // Taken after the update above, so that the test's own change does not count as one made by the
  // looks.
  const auto before = spool_rows(spool);

  auto table = dorv({"inbox", "bob"});
  ASSERT_EQ(table.code, 0) << table.err;
  auto lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 3u) << table.out;
  EXPECT_NE(lines[1].find("alice"), std::string::npos);
  // The size covers the whole body, not just the line shown: 10 bytes, a line feed and 11 bytes
  // make 22.
  EXPECT_NE(lines[1].find("22 B"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("first line"), std::string::npos);
  EXPECT_EQ(lines[1].find("second line"), std::string::npos) << "only the first line is shown";
  EXPECT_NE(lines[2].find("carol (held)"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("..."), std::string::npos) << "a long line is cut";

  auto json = dorv({"inbox", "bob", "--json"});
  ASSERT_EQ(json.code, 0);
  Json list = Json::parse(json.out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["from"], "alice");
  EXPECT_EQ(list[0]["body"], "first line\nsecond line");
  EXPECT_EQ(list[0]["size"], 22);
  EXPECT_EQ(list[0]["held"], false);
  EXPECT_GE(list[0]["age_secs"].get<int>(), 0);
  EXPECT_EQ(list[1]["body"], std::string(100, 'x'));
  EXPECT_EQ(list[1]["held"], true);
  // Rising ids show that the older message comes first.
  EXPECT_LT(list[0]["id"].get<int>(), list[1]["id"].get<int>());

  // Compared after both the table and the JSON run, so neither may mark a row delivered or clear
  // the held flag.
  EXPECT_EQ(spool_rows(spool), before);
  // A listener that starts now still gets both messages.
  auto bob = start_listener_only("bob");
  EventTally tally;
  // Held or not, both rows are handed out by a listener that starts, so two different bodies are
  // expected.
  EXPECT_TRUE(wait_until(
      [&] {
        tally.take_lines(bob, 50ms);
        return tally.messages.size() == 2;
      },
      kPatience))
      << bob.stderr_so_far();
}

TEST_F(CliListing, AlarmsInFileOrderAndCancelByMessageOrEpoch) {
  ASSERT_EQ(dorv({"alarm", "ann", "--in", "3h", "later"}).code, 0);
  // This epoch lies in 2001; an alarm in the past is accepted and listed as due.
  ASSERT_EQ(dorv({"alarm", "ann", "--at", "1000000000", "long ago"}).code, 0);
  ASSERT_EQ(dorv({"alarm", "ann", "--in", "1h", "later"}).code, 0);
  ASSERT_EQ(dorv({"alarm", "ann", "--in", "2h", "keep me"}).code, 0);

  auto json = dorv({"alarms", "ann", "--json"});
  ASSERT_EQ(json.code, 0);
  Json list = Json::parse(json.out);
  ASSERT_EQ(list.size(), 4u);
  // The list keeps the order of setting (3h, long ago, 1h, 2h); sorted by time, "long ago" would
  // come first.
  EXPECT_EQ(list[0]["message"], "later");
  EXPECT_TRUE(list[0]["when"] == "in 3h" || list[0]["when"] == "in 2h 59m") << list[0];
  EXPECT_EQ(list[0]["due"], false);
  EXPECT_EQ(list[1]["epoch"], 1000000000);
  EXPECT_EQ(list[1]["when"], "due");
  EXPECT_EQ(list[1]["due"], true);
  auto table = lines_of(dorv({"alarms", "ann"}).out);
  // A heading and four alarms, so table[2] is the same alarm as list[1].
  ASSERT_EQ(table.size(), 5u);
  EXPECT_NE(table[2].find("1000000000"), std::string::npos);
  EXPECT_NE(table[2].find("due"), std::string::npos);

  // Cancelling by message removes all alarms with that text, here the 3h and the 1h one.
  auto by_message = dorv({"alarm", "ann", "--cancel", "later"});
  EXPECT_EQ(by_message.code, 0);
  EXPECT_NE(by_message.err.find("removed 2 alarms of ann"), std::string::npos) << by_message.err;
  auto by_epoch = dorv({"alarm", "ann", "--cancel", "1000000000"});
  EXPECT_EQ(by_epoch.code, 0);
  EXPECT_NE(by_epoch.err.find("removed 1 alarm of ann"), std::string::npos) << by_epoch.err;
  // Both are gone by now, and a cancel that matches nothing exits with 1.
  auto none = dorv({"alarm", "ann", "--cancel", "later"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("nothing was removed"), std::string::npos);
  // Before :: only namespaces and types are looked up, so this dorv is the namespace and not the
  // function that runs the command.
  auto left = dorv::load_pulse_file(pulse_file("ann")).entries;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message, "keep me");
}

TEST_F(CliListing, ADamagedPulseFileIsNamedNotShownAsEmpty) {
  write_file(pulse_file("ann"), "{not json");
  auto run = dorv({"alarms", "ann"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("ann's pulse file is not a list of alarms"), std::string::npos) << run.err;
  auto cancel = dorv({"alarm", "ann", "--cancel", "x"});
  EXPECT_EQ(cancel.code, 1);
  // The refused cancel must leave the bytes alone; a rewrite would destroy whatever could still be
  // rescued from them.
  EXPECT_EQ(read_file(pulse_file("ann")), "{not json");
}

TEST_F(CliListing, CancelBesideConcurrentWritersLosesNoOtherAlarm) {
  constexpr int kWriters = 12;
  // These finish before the race starts, so the first cancel already has something to remove.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(dorv({"alarm", "zed", "--in", "1h", "doomed"}).code, 0);
  std::vector<platform::ChildProcess> children;
  for (int i = 0; i < kWriters; ++i) {
    children.push_back(start({"alarm", "zed", "--in", "2h", "keep " + std::to_string(i)}));
    // Cancels start at i = 0, 4 and 8, which puts three of them among the twelve writers, all
    // changing the same file.
    if (i % 4 == 0) children.push_back(start({"alarm", "zed", "--cancel", "doomed"}));
  }
  // Only the end of each child is checked, not its exit code: a cancel that comes after another
  // has removed the doomed alarms rightly exits with 1.
  for (auto& child : children) ASSERT_TRUE(child.wait(30s).has_value());
  std::set<std::string> messages;
  for (const auto& entry : dorv::load_pulse_file(pulse_file("zed")).entries)
    messages.insert(entry.message);
  for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(messages.count("keep " + std::to_string(i))) << i;
  EXPECT_FALSE(messages.count("doomed"));
  // With the twelve names found above, this size rules out any other message; an update lost
  // between two writers would show as a missing "keep".
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kWriters));
}

TEST_F(CliListing, CancelledAlarmNeverFiresAtARunningListener) {
  auto ann = start_serving_listener("ann");
  // Due before the other alarm, so if the cancel had failed, this one should turn up no later than
  // "fire me".
  ASSERT_EQ(dorv({"alarm", "ann", "--in", "3", "cancel me"}).code, 0);
  ASSERT_EQ(dorv({"alarm", "ann", "--in", "4", "fire me"}).code, 0);
  ASSERT_EQ(dorv({"alarm", "ann", "--cancel", "cancel me"}).code, 0);
  // The alarm marker holds deliveries back until the agent is idle again.
  write_file(perch("ann") / ".idle-ready", "");
  EventTally tally;
  EXPECT_TRUE(wait_until(
      [&] {
        tally.take_lines(ann, 50ms);
        return tally.alarms.size() == 1;
      },
      kPatience))
      << ann.stderr_so_far();
  // Reads on for another second, so that a cancelled alarm arriving late would still be counted.
  tally.take_lines(ann, 1s);
  ASSERT_EQ(tally.alarms.size(), 1u);
  EXPECT_NE(tally.alarms.begin()->first.find("fire me"), std::string::npos);
}

// Whether a terminal would only show `text`: well-formed UTF-8 whose only
// control character is the line feed (no ESC, DEL or C1 control such as the
// one-character CSI U+009B). The first offending code point when not.
std::optional<std::string> terminal_hazard(std::string_view text) {
  if (!is_valid_utf8(text)) return "invalid UTF-8";
  while (!text.empty()) {
    const auto point = first_code_point(text);
    if (!point) return "invalid UTF-8";
    const char32_t c = point->value;
    // Tested on code points, not bytes: U+009B is stored as C2 9B, but the byte 9B also ends
    // harmless letters such as U+00DB (C3 9B). The second range covers DEL (7F) and the C1
    // controls (80 to 9F); U+009B is reported as 155.
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F))
      return "control character " + std::to_string(static_cast<uint32_t>(c));
    text.remove_prefix(point->length);
  }
  return std::nullopt;
}

// Terminal controls as an attacker would plant them: a colour change, a
// window title, a screen clear by the 8-bit CSI, DEL and a bell.
const std::string kHostile =
    "\x1b[31mred\x1b]0;pwned\x07 \xc2\x9b"
    "2J del\x7f";
const std::string kHostileShown = "\\u001b[31mred\\u001b]0;pwned\\u0007 \\u009b2J del\\u007f";

TEST_F(CliListing, TablesShowControlsAsEscapesAndRepairUtf8WhileJsonStaysExact) {
  // The project column comes from the folder the listener ran in.
  fs::create_directories(perch("ann"));
  // Written by hand, since no listener runs here. The hostile text is the last part of the path,
  // which is what the project column shows.
  write_file(perch("ann") / "info.json",
             serialize_info(new_info("ann", "listen", 1, "s", PerchState::listener, std::nullopt,
                                     "/home/u/" + kHostile)));
  // The sender column comes from a frame's reply-to id, which the spool keeps
  // as it came, invalid UTF-8 included.
  ASSERT_EQ(dorv({"send", "ann", "--from", "bob", "plain"}).code, 0);
  // The byte FF can never occur in UTF-8, so this id tests the escaping and the repair in one
  // cell.
  const std::string from = "ev\x1b[2Jil\xff";
  // C3 opens a two-byte character, but a line feed follows. The repair must replace that one byte
  // and keep the line feed, or the second line would run into the first.
  const std::string body = kHostile + " \xc3\n second line";
  {
    auto db = Database::open(perch("ann") / "spool.db");
    ASSERT_TRUE(db.has_value());
    auto insert = db->prepare(
        "INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, strftime('%s','now'))");
    ASSERT_TRUE(insert && insert->bind_text(1, from) && insert->bind_text(2, body) &&
                insert->run());
  }
  dorv::append_alarm(kiv_home(), "ann", unix_time_secs() + 3600, kHostile);

  for (const char* command : {"agents", "inbox", "alarms"}) {
    std::vector<std::string> args = {command};
    if (std::string_view(command) != "agents") args.push_back("ann");
    auto table = dorv(args);
    ASSERT_EQ(table.code, 0) << command << ": " << table.err;
    // Printed as a C literal, so that a failure does not reach the terminal raw.
    const std::string shown = ::testing::PrintToString(table.out);
    EXPECT_EQ(terminal_hazard(table.out), std::nullopt) << command << ": " << shown;
    // The same text was planted as ann's project, as a message body and as an alarm, so one
    // expected string serves all three tables.
    EXPECT_NE(table.out.find(kHostileShown), std::string::npos) << command << ": " << shown;
  }
  auto inbox = dorv({"inbox", "ann"});
  const std::string shown = ::testing::PrintToString(inbox.out);
  // EF BF BD is U+FFFD, the replacement character, standing where the byte FF was.
  EXPECT_NE(inbox.out.find("ev\\u001b[2Jil\xEF\xBF\xBD"), std::string::npos) << shown;
  EXPECT_NE(inbox.out.find(kHostileShown + " \xEF\xBF\xBD"), std::string::npos) << shown;
  EXPECT_EQ(inbox.out.find("second line"), std::string::npos) << shown;

  // JSON escapes the controls itself; only the invalid bytes are replaced.
  auto agents = Json::parse(dorv({"agents", "--json"}).out);
  ASSERT_EQ(agents.size(), 1u);
  // The planted text is well-formed UTF-8, so it must come back unchanged; the sender and body
  // below hold broken bytes and are compared with their repaired form.
  EXPECT_EQ(agents[0]["project"], kHostile);
  auto rows = Json::parse(dorv({"inbox", "ann", "--json"}).out);
  // Bob's plain message came first, so the row inserted by hand is at index 1.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["from"], utf8_lossy(from));
  EXPECT_EQ(rows[1]["body"], utf8_lossy(body));
  auto alarms = Json::parse(dorv({"alarms", "ann", "--json"}).out);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0]["message"], kHostile);
}

}  // namespace
}  // namespace kiv::testing

/*
 * Checks nudge_text on rows built in memory, then take_nudge against a real spool and its .nudged
 * record below the fixture's home. The take_nudge tests fill the spool through spool_message and
 * look several times, so what a look must return depends on the sends and looks before it in the
 * same test. An empty string stands both for nothing new and for a look that failed.
 */
#include "dorv/tool_nudge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/spool.h"
#include "common/sqlite_db.h"
#include "dorv/urgent_mark.h"
#include "test_support.h"

namespace kiv::dorv {
namespace {

namespace fs = std::filesystem;

// Other fields keep their defaults; nudge_text reads only the sender and the body.
InboxRow row(int64_t id, std::string from, std::string body) {
  InboxRow r;
  r.id = id;
  r.from_id = std::move(from);
  r.body = std::move(body);
  return r;
}

TEST(NudgeText, SaysHowManyFromWhomAndHowToTakeThem) {
  auto one = nudge_text("bob", {row(1, "alice", "lunch?")});
  EXPECT_EQ(one,
            "kiv: 1 new message waits for you (agent \"bob\") while you work. Read now with "
            "`dorv inbox 'bob' --take`; otherwise it comes as an EVENT line when your turn ends. "
            "The texts below are escaped as EVENT bodies are.\n"
            "1. from \"alice\": lunch?");
  // The quote in the id passes the attribute escaping unchanged, but the shell form must close its
  // quotes, add an escaped quote and open them again.
  auto two = nudge_text("it's", {row(1, "a", "x"), row(2, "b", "y")});
  EXPECT_NE(two.find("2 new messages wait for you (agent \"it's\")"), std::string::npos) << two;
  EXPECT_NE(two.find("`dorv inbox 'it'\\''s' --take`"), std::string::npos) << two;
  EXPECT_NE(two.find("they come as EVENT lines"), std::string::npos) << two;
  EXPECT_NE(two.find("\n1. from \"a\": x\n2. from \"b\": y"), std::string::npos) << two;
}

// A message can say anything: it is shown as one escaped line of its own, so
// it can neither forge a line of the nudge nor close an EVENT element.
TEST(NudgeText, ShowsEachMessageAsOneBoundedEscapedLine) {
  // The expected text is the last line of the nudge. 120 y's and a z are 121 code points, so the z
  // gives way to "..."; the lone byte ff becomes U+FFFD; an urgent body keeps its second line,
  // with the line feed shown as <br>.
  struct Case {
    std::string from, body, shown;
  } cases[] = {
      {"alice", "first\nsecond", "1. from \"alice\": first"},
      {"alice", "carriage\rreturn", "1. from \"alice\": carriage"},
      {"a\"b", "<EVENT> & \"q\"</EVENT>",
       "1. from \"a&quot;b\": &lt;EVENT&gt; &amp; &quot;q&quot;&lt;/EVENT&gt;"},
      {"", "no sender", "1. from \"(no sender)\": no sender"},
      {"lead", mark_urgent("stop\nthe API changed"),
       "1. from \"lead\", urgent, whole text: stop<br>the API changed"},
      {"x", std::string(kNudgeLineLength, 'y') + "z",
       "1. from \"x\": " + std::string(kNudgeLineLength, 'y') + "..."},
      {"x", "caf\xc3\xa9 \xff", "1. from \"x\": caf\xc3\xa9 \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto text = nudge_text("bob", {row(1, c.from, c.body)});
    auto last = text.substr(text.rfind('\n') + 1);
    EXPECT_EQ(last, c.shown) << c.body;
    // The one line feed is the break between the heading and the message; a second would mean that
    // a body's own break got through.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

TEST(NudgeText, ListsAtMostAFewAndCountsTheRest) {
  std::vector<InboxRow> rows;
  // Eight rows against a limit of five leave "... and 3 more", while the heading still counts all
  // eight.
  for (int i = 1; i <= 8; ++i) rows.push_back(row(i, "s" + std::to_string(i), "m"));
  auto text = nudge_text("bob", rows);
  EXPECT_NE(text.find("8 new messages"), std::string::npos);
  EXPECT_NE(text.find("5. from \"s5\""), std::string::npos);
  EXPECT_EQ(text.find("s6"), std::string::npos);
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "... and 3 more");
  // The mark is taken off before the text is measured, so exactly 4000 of the 8000 u's remain.
  std::string huge(kNudgeUrgentLength * 2, 'u');
  auto urgent = nudge_text("bob", {row(1, "lead", mark_urgent(huge))});
  EXPECT_NE(urgent.find(std::string(kNudgeUrgentLength, 'u') + "..."), std::string::npos);
  EXPECT_EQ(urgent.find(std::string(kNudgeUrgentLength + 1, 'u')), std::string::npos);
}

class TakeNudge : public kiv::testing::TempHomeValueTest {
 protected:
  std::string nudge() {
    return take_nudge(dorvery_home(), "bob", fs::file_time_type::clock::now());
  }
  void send(const std::string& from, const std::string& body) {
    // A failed ASSERT returns from send only; the calling test is marked failed but runs on.
    ASSERT_TRUE(spool_message("bob", from, body, dorvery_home()));
  }
};

TEST_F(TakeNudge, AnnouncesEachWaitingMessageOnce) {
  EXPECT_EQ(nudge(), "") << "no spool: nothing";
  // take_nudge returns before it takes its lock when there is no spool, so not even the lock file
  // may appear.
  EXPECT_FALSE(fs::exists(perch("bob"))) << "the nudge made a perch";
  send("alice", "one");
  send("carol", "two");
  auto first = nudge();
  EXPECT_NE(first.find("2 new messages"), std::string::npos) << first;
  EXPECT_NE(first.find("from \"alice\": one"), std::string::npos);
  // Empty by either path: the file stamps are unchanged, or the read finds no row above the
  // recorded id.
  EXPECT_EQ(nudge(), "") << "told again";
  send("dave", "three");
  auto next = nudge();
  EXPECT_NE(next.find("1 new message"), std::string::npos) << next;
  EXPECT_EQ(next.find("alice"), std::string::npos) << next;
  EXPECT_NE(next.find("from \"dave\": three"), std::string::npos);
  ASSERT_TRUE(take_pending_messages("bob", dorvery_home()));
  EXPECT_EQ(nudge(), "");
}

TEST_F(TakeNudge, LeavesHeldRowsOutAndTellsANewSpoolAnew) {
  send("alice", "held back");
  {
    // The inner scope closes this connection before the next look.
    auto db = Database::open(spool_path(perch("bob")));
    ASSERT_TRUE(db && db->exec("UPDATE messages SET deferred = 1"));
  }
  EXPECT_EQ(nudge(), "");
  send("alice", "a");
  send("alice", "b");
  EXPECT_NE(nudge().find("2 new messages"), std::string::npos);
  // A spool made anew counts its ids from 1 again: its rows are news.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(fs::path(spool_path(perch("bob"))).concat(suffix));
  // The held row, a and b had ids 1 to 3, so the record says 3. This row gets id 1; a last id
  // below the record makes take_nudge count from 0 again and store 1, which keeps the look after
  // it silent.
  send("erin", "after the new file");
  EXPECT_NE(nudge().find("from \"erin\""), std::string::npos);
  EXPECT_EQ(nudge(), "");
}

TEST_F(TakeNudge, ADamagedRecordTellsAtMostOnceMore) {
  send("alice", "one");
  EXPECT_NE(nudge(), "");
  // The x fails the number parse, so the whole record reads as default: nothing told and no
  // earlier look, which forces a fresh read. That look writes a good record again.
  kiv::testing::write_file(perch("bob") / ".nudged", "told x\n");
  EXPECT_NE(nudge().find("from \"alice\""), std::string::npos);
  EXPECT_EQ(nudge(), "");
}

}  // namespace
}  // namespace kiv::dorv

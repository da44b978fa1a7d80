// Several recipients from one dorv send: a comma list and --all, with one
// outcome line per recipient and exit 1 when any message was lost.
#include <gtest/gtest.h>

#include "cli_support.h"
#include "common/dorvery.h"
#include "common/spool.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// Each test starts its own listeners as real processes and checks a send twice: by the command's
// exit code and standard error, and by what arrived at a listener or lies in a spool.
class CliSend : public CliTest {
 protected:
  // Reads the listener's events for a while and counts `body` among them.
  static int times_seen(platform::ChildProcess& listener, const std::string& body,
                        std::chrono::milliseconds wait) {
    EventTally tally;
    // Ends at the first copy, so an expected message costs only as long as it takes to arrive; an
    // absent one costs the whole `wait`.
    wait_until(
        [&] {
          tally.take_lines(listener, 50ms);
          return tally.messages.count(body) > 0;
        },
        wait);
    // Keeps listening after the first copy: a duplicate arriving within these 300 ms makes the
    // result 2, where stopping at once would report 1.
    tally.take_lines(listener, 300ms);
    auto found = tally.messages.find(body);
    return found == tally.messages.end() ? 0 : found->second;
  }
};

TEST_F(CliSend, CommaListReachesEachRecipientOnceWithALineEach) {
  auto ann = start_serving_listener("ann");
  auto ben = start_serving_listener("ben");
  // ann is named twice but must get one message and one outcome line, at her first place in the
  // list. cid has no listener, and queueing for him still counts as success, so the code is 0.
  auto run = dorv({"send", "ann,ben,cid,ann", "--from", "zoe", "hello all"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(lines_of(run.err),
            (std::vector<std::string>{"sent to ann's listener", "sent to ben's listener",
                                      "queued for cid, which has never listened here"}));
  EXPECT_EQ(times_seen(ann, "hello all", kPatience), 1);
  EXPECT_EQ(times_seen(ben, "hello all", kPatience), 1);
  auto queued = peek_messages("cid", dorvery_home());
  ASSERT_TRUE(queued.has_value());
  // Stops the test here on an empty spool, since the next line indexes its first row.
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].from_id, "zoe");
}

TEST_F(CliSend, AllReachesEveryLiveListenerOnceAndNoDeadOneNorTheSender) {
  auto ann = start_serving_listener("ann");
  auto ben = start_serving_listener("ben");
  auto zoe = start_serving_listener("zoe");
  auto dead = start_serving_listener("dead");
  dead.kill();
  // The process must be gone before the send, or it might still count as a live listener.
  ASSERT_TRUE(dead.wait(kPatience).has_value());
  auto run = dorv({"send", "--all", "--from", "zoe", "to everyone"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(lines_of(run.err),
            (std::vector<std::string>{"sent to ann's listener", "sent to ben's listener"}));
  EXPECT_EQ(times_seen(ann, "to everyone", kPatience), 1);
  EXPECT_EQ(times_seen(ben, "to everyone", kPatience), 1);
  // Absence can only be shown by waiting the time out, so this uses 500 ms (plus the 300 ms in
  // times_seen) instead of kPatience.
  EXPECT_EQ(times_seen(zoe, "to everyone", 500ms), 0);
  auto spooled = peek_messages("dead", dorvery_home());
  // Both no readable spool and an empty one mean that nothing was left for the dead listener.
  EXPECT_TRUE(!spooled || spooled->empty());
}

// Inside a Claude Code session the message is signed with the session's id;
// a --from given still wins.
TEST_F(CliSend, InASessionTheSenderIsTheSessionsAgent) {
  env_.set("CLAUDE_CODE_SESSION_ID", "s1");
  env_.set("KIV_AGENT", "zed");
  EXPECT_EQ(dorv({"send", "cid", "signed"}).code, 0);
  EXPECT_EQ(dorv({"send", "cid", "--from", "yan", "named"}).code, 0);
  // An option-like value is refused as a sender id: exit 64, with the variable named in the error.
  env_.set("KIV_AGENT", "--all");
  auto refused = dorv({"send", "cid", "unsigned"});
  EXPECT_EQ(refused.code, 64);
  EXPECT_NE(refused.err.find("KIV_AGENT"), std::string::npos) << refused.err;
  auto spooled = peek_messages("cid", dorvery_home()).value();
  // Two rows from three sends: the refused one left nothing behind.
  ASSERT_EQ(spooled.size(), 2u);
  EXPECT_EQ(spooled[0].from_id, "zed");
  EXPECT_EQ(spooled[1].from_id, "yan");
}

TEST_F(CliSend, AllWithNobodyListeningSaysSoAndFails) {
  auto run = dorv({"send", "--all", "anyone?"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("no agent listens"), std::string::npos) << run.err;
}

TEST_F(CliSend, ALostMessageAmongSeveralFailsTheCommandAndTheOthersStillGo) {
  // A file where bob's perch should be: his spool cannot be opened. Ann
  // listened once (her info.json stays); cid never did.
  write_file(dorvery() / "bob", "not a directory");
  std::filesystem::create_directories(dorvery() / "ann");
  write_file(dorvery() / "ann" / "info.json", "{}");
  // bob stands in the middle, so cid's line and spooled message prove that sending goes on after a
  // failure.
  auto run = dorv({"send", "ann,bob,cid", "body"});
  EXPECT_EQ(run.code, 1);
  auto lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_EQ(lines[0], "queued in ann's spool");
  EXPECT_NE(lines[1].find("the message to bob was lost"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "queued for cid, which has never listened here");
  EXPECT_EQ(peek_messages("cid", dorvery_home()).value().size(), 1u) << "still spooled";
}

TEST_F(CliSend, BadRecipientListsAreUsageErrorsThatSendNothing) {
  // In turn: an empty item inside the list, one at its end, an id that is a path, --all together
  // with a recipient, and two commands without a body.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"send", "ann,,ben", "x"},
                                               {"send", "ann,", "x"},
                                               {"send", "ann,../evil", "x"},
                                               {"send", "--all", "ann", "x"},
                                               {"send", "--all"},
                                               {"send", "ann"}}) {
    auto run = dorv(args);
    EXPECT_EQ(run.code, 64) << args[1] << ": " << run.err;
    // ann is valid and comes first in several lists, so a missing perch shows that the whole list
    // is checked before anything is sent.
    EXPECT_FALSE(fs::exists(perch("ann"))) << args[1];
  }
}

}  // namespace
}  // namespace kiv::testing

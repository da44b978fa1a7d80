/*
 * Runs store_inbound against a real database, spool, history and pulse file in a temporary home.
 * The crash tests call begin_storing themselves to leave an id as being stored, put in place
 * whatever the agent had received by then, and deliver the message again. Others cover plain
 * redelivery and messages that must be dropped, and the last one tests the outbox and the expiry
 * of ids on the database alone.
 */
#include "bridge/inbound.h"

#include <gtest/gtest.h>

#include "bridge/bridge_db.h"
#include "bridge/subject_code.h"
#include "common/dorvery.h"
#include "common/history_store.h"
#include "common/sender.h"
#include "common/spool_inbox.h"
#include "common/wall_clock.h"
#include "dorv/pulse_file.h"
#include "test_support.h"

namespace kiv::bridge {
namespace {

class InboundTest : public testing::TempHomeValueTest {
 protected:
  void SetUp() override {
    make_dorvery_dir(kiv_home());
    auto opened = open_bridge_db(kiv_home());
    ASSERT_TRUE(opened) << opened.error().message;
    db_.emplace(std::move(*opened));
  }

  // Each message comes from alice@laptop unless the test changes `from` afterwards.
  static InboundMessage message(std::string subject, std::string id, std::string body) {
    InboundMessage m;
    m.subject = std::move(subject);
    m.msg_id = std::move(id);
    m.from = "alice@laptop";
    m.body = std::move(body);
    return m;
  }

  // Builds a new registry reader for each call, so what one store leaves for the next is only in
  // the database and the agent's files.
  InboundOutcome store(const InboundMessage& m) {
    RegistryReader registry(kiv_home());
    return store_inbound(m, "buildbox", registry, *db_, 1'800'000'000);
  }

  // A failed read marks the test as failed and gives no rows, so the caller's own checks still
  // run.
  std::vector<InboxRow> spooled(const std::string& agent) {
    auto rows = read_inbox(agent, dorvery_home());
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<InboxRow>{};
  }

  std::optional<Database> db_;
};

TEST_F(InboundTest, AMessageIsSpooledOnceUnderItsId) {
  auto m = message(message_subject("buildbox", "bob", RemoteKind::msg), "laptop-1", "hi bob");
  EXPECT_EQ(store(m).verdict, InboundVerdict::stored);
  // The redelivery after a crash between the store and the acknowledgement.
  EXPECT_EQ(store(m).verdict, InboundVerdict::duplicate);
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alice@laptop");
  EXPECT_EQ(rows[0].body, "hi bob");
}

TEST_F(InboundTest, AnAlarmGoesIntoThePulseFile) {
  auto m = message(message_subject("buildbox", "bob", RemoteKind::alarm), "laptop-2", "wake");
  m.epoch = "1800000100";
  EXPECT_EQ(store(m).verdict, InboundVerdict::stored);
  // The id is already recorded as stored, so this answer comes before the pulse file is looked at.
  EXPECT_EQ(store(m).verdict, InboundVerdict::duplicate);
  auto entries = dorv::load_pulse_file(pulse_file_path(kiv_home(), "bob")).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].epoch, 1800000100);
  EXPECT_EQ(entries[0].message, "wake");
}

// The bridge ended after it recorded an id as being stored and before it
// recorded the outcome: the redelivery stores the message only when it did
// not reach the agent then, counted against alike messages stored since.
TEST_F(InboundTest, ARedeliveryAfterACrashMidStoreStoresOnlyWhatDidNotArrive) {
  const StoreKey key{"bob", "alice@laptop", body_digest("ok")};
  // The spool stamps its rows with the wall clock.
  const int64_t then = unix_time_secs() - 5;
  struct Case {
    std::string what;
    bool reached_then;        // the local store was done before the crash
    bool alike_stored_since;  // another "ok" from alice was stored since
    size_t rows_after;
  };
  // The message counts as arrived when more alike ones reached the agent than other ids were
  // recorded as stored. In order, the cases compare 0 > 0, 1 > 0, 1 > 1 and 2 > 1, so the first
  // and third store it now, and the second and fourth find a duplicate.
  const std::vector<Case> cases = {
      {"ended before the store", false, false, 1},
      {"ended after the store", true, false, 1},
      {"ended before, an alike one stored since", false, true, 2},
      {"ended after, an alike one stored since", true, true, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    // An agent of its own for each case, so that the alike messages of one do not count in the
    // next.
    const std::string agent = "bob" + std::to_string(++n);
    const auto to = message_subject("buildbox", agent, RemoteKind::msg);
    const StoreKey for_agent{agent, key.from, key.digest};
    ASSERT_TRUE(begin_storing(*db_, "crashed-" + agent, for_agent, then));
    if (c.reached_then) {
      // Sent past store_inbound, so the message is in the spool while its id stays recorded as
      // being stored, as a crash would leave it.
      ASSERT_EQ(deliver_message_reporting(agent, "alice@laptop", "ok", kiv_home()),
                DeliveryOutcome::queued);
    }
    if (c.alike_stored_since) {
      ASSERT_EQ(store(message(to, "other-" + agent, "ok")).verdict, InboundVerdict::stored);
    }
    const auto again = store(message(to, "crashed-" + agent, "ok"));
    EXPECT_EQ(again.verdict, c.reached_then ? InboundVerdict::duplicate : InboundVerdict::stored)
        << c.what;
    EXPECT_EQ(spooled(agent).size(), c.rows_after) << c.what;
    // Both ways out record the id as stored, so a further redelivery needs no counting.
    EXPECT_EQ(store_state(*db_, "crashed-" + agent).value().record, StoreRecord::stored) << c.what;
  }
}

// A message handed to a listening agent is in its delivery history only.
TEST_F(InboundTest, AMessageDeliveredLiveBeforeACrashIsNotStoredAgain) {
  const int64_t then = 1'800'000'000 - 5;
  ASSERT_TRUE(begin_storing(*db_, "live-1", {"bob", "alice@laptop", body_digest("hi")}, then));
  {
    // The scope ends the history store before store_inbound opens the same file to read it.
    HistoryStore history;
    std::filesystem::create_directories(perch_dir(kiv_home(), "bob"));
    history.open(perch_dir(kiv_home(), "bob"), kHistoryDefaultDays * 86400, then);
    ASSERT_TRUE(history.is_open());
    // One second after the id was recorded, so it is within the span that counts.
    history.record(Message{"alice@laptop", "hi"}, then + 1);
    history.flush(then + 1, true);
  }
  const auto m = message(message_subject("buildbox", "bob", RemoteKind::msg), "live-1", "hi");
  // The spool adds 0 and the history 1, and no other id is recorded as stored: 1 > 0 makes it a
  // duplicate.
  EXPECT_EQ(store(m).verdict, InboundVerdict::duplicate);
  EXPECT_TRUE(spooled("bob").empty());
  // The same body in another sender's name is no evidence.
  ASSERT_TRUE(begin_storing(*db_, "live-2", {"bob", "carol@ci", body_digest("hi")}, then));
  auto from_carol = message(message_subject("buildbox", "bob", RemoteKind::msg), "live-2", "hi");
  from_carol.from = "carol@ci";
  // The history row is from alice, so the count for carol is 0 and the message is stored.
  EXPECT_EQ(store(from_carol).verdict, InboundVerdict::stored);
  EXPECT_EQ(spooled("bob").size(), 1u);
}

TEST_F(InboundTest, AnAlarmWrittenBeforeACrashIsNotWrittenAgain) {
  auto m = message(message_subject("buildbox", "bob", RemoteKind::alarm), "alarm-1", "wake");
  m.epoch = "1800000100";
  ASSERT_TRUE(
      begin_storing(*db_, "alarm-1", {"bob", "alice@laptop", body_digest("wake")}, 1'800'000'000));
  // Written straight to the pulse file, as if the bridge had ended right after the write. The
  // redelivery is matched by epoch and text, not by counting.
  dorv::append_alarm(kiv_home(), "bob", 1800000100, "wake");
  EXPECT_EQ(store(m).verdict, InboundVerdict::duplicate);
  EXPECT_EQ(dorv::load_pulse_file(pulse_file_path(kiv_home(), "bob")).entries.size(), 1u);
}

TEST_F(InboundTest, DropsWhatCannotBeStoredAndSaysWhyWithoutTheBody) {
  const std::string secret = "the secret body";
  auto for_bob = message_subject("buildbox", "bob", RemoteKind::msg);
  struct Case {
    InboundMessage m;
    std::string reason;
  };
  std::vector<Case> cases;
  // The checks stop at the first fault, so each message is sound in whatever is checked before the
  // fault it is meant to show.
  cases.push_back({message(message_subject("laptop", "bob", RemoteKind::msg), "i1", secret),
                   "for the site laptop"});
  cases.push_back({message("kiv.buildbox.bob", "i2", secret), "not a kiv message subject"});
  cases.push_back({message(for_bob, "", secret), "no message id"});
  auto forged = message(for_bob, "i3", secret);
  forged.from = "alice";  // a remote sender always names its site
  cases.push_back({std::move(forged), "not an <id>@<site> address"});
  cases.push_back({message(for_bob, "i4", "bad \xFF utf-8"), "not valid UTF-8"});
  cases.push_back({message(message_subject("buildbox", "bob", RemoteKind::alarm), "i5", secret),
                   "without a valid epoch"});
  auto bad_epoch = message(message_subject("buildbox", "bob", RemoteKind::alarm), "i6", secret);
  // The number parser reads 12 and stops at the x. Text left over makes the epoch invalid.
  bad_epoch.epoch = "12x";
  cases.push_back({std::move(bad_epoch), "without a valid epoch"});
  // This reason is the error text of check_agent_id, passed on as it is.
  cases.push_back({message(message_subject("buildbox", "a/b", RemoteKind::msg), "i7", secret),
                   "contains \"/\""});
  for (const auto& c : cases) {
    auto outcome = store(c.m);
    EXPECT_EQ(outcome.verdict, InboundVerdict::dropped) << c.reason;
    EXPECT_NE(outcome.why.find(c.reason), std::string::npos) << outcome.why;
    // The bridge writes these reasons to its log, so a body must not show up in them.
    EXPECT_EQ(outcome.why.find(secret), std::string::npos) << outcome.why;
  }
  EXPECT_TRUE(spooled("bob").empty());
}

TEST(BridgeDb, TheOutboxKeepsItsOrderAndTheIdsExpire) {
  testing::TempDir dir;
  const Home home{dir.path() / "kiv"};
  auto db = open_bridge_db(home);
  ASSERT_TRUE(db) << db.error().message;
  for (int i = 0; i < 5; ++i) {
    OutgoingMessage m{"kiv.s.a.msg", "id" + std::to_string(i), "b@x", std::nullopt,
                      "body " + std::to_string(i)};
    // Only id3 carries an epoch, so the checks below can tell a kept value from an absent one.
    if (i == 3) m.epoch = 42;
    ASSERT_TRUE(enqueue_outgoing(*db, m, 100));
  }
  // The same id again (a retried queue) stays one row.
  ASSERT_TRUE(enqueue_outgoing(*db, {"kiv.s.a.msg", "id1", "", std::nullopt, "again"}, 100));
  // On an error the -1 cannot be taken for the expected length.
  EXPECT_EQ(outbox_length(*db).value_or(-1), 5);
  auto front = outbox_front(*db, 3);
  ASSERT_TRUE(front);
  ASSERT_EQ(front->size(), 3u);
  // The first body is still there, so queuing id1 again did not overwrite it.
  EXPECT_EQ((*front)[1].message.body, "body 1");
  ASSERT_TRUE(remove_outgoing(*db, (*front)[0].seq));
  front = outbox_front(*db, 10);
  ASSERT_EQ(front->size(), 4u);
  EXPECT_EQ((*front)[0].message.msg_id, "id1");
  // With id0 removed the rows are id1 to id4, so index 2 is id3 with its epoch and index 1 is id2
  // without one.
  EXPECT_EQ((*front)[2].message.epoch, 42);
  EXPECT_FALSE((*front)[1].message.epoch);

  ASSERT_TRUE(remember_stored(*db, "old", 10));
  ASSERT_TRUE(remember_stored(*db, "new", 1000));
  // The cutoff lies between the two times: 10 is before 500 and is forgotten, 1000 stays.
  ASSERT_TRUE(forget_stored_before(*db, 500));
  EXPECT_EQ(store_state(*db, "old").value().record, StoreRecord::unknown);
  EXPECT_EQ(store_state(*db, "new").value().record, StoreRecord::stored);
  EXPECT_NE(new_message_id("s"), new_message_id("s"));
}

}  // namespace
}  // namespace kiv::bridge

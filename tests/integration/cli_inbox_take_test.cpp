// dorv inbox --take with the real executable: the waiting messages handed
// over as the listener's own EVENT lines and marked delivered, so that the
// listener never hands them out again; --json; an urgent message, which any
// listener delivers as it stands; and takes racing the listener's, run many
// times with real processes, handing every message out exactly once.
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli_support.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/wall_clock.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class CliInboxTake : public CliTest {};

TEST_F(CliInboxTake, HandsOverTheListenersEventLinesOnceAndMarksThemDelivered) {
  ASSERT_EQ(dorv({"send", "bob", "--from", "alice", "a & <b>\n\"line 2\""}).code, 0);
  ASSERT_TRUE(spool_message("bob", "bob",
                            "TIMED PULSE (target=2026-12-21T09:00:00+00:00; "
                            "fired=2026-12-21T09:00:01+00:00): stand-up",
                            dorvery_home()));
  ASSERT_EQ(dorv({"send", "bob", "--from", "carol", "held back"}).code, 0);
  {
    auto db = Database::open(perch("bob") / "spool.db");
    ASSERT_TRUE(db && db->exec("UPDATE messages SET deferred = 1 WHERE from_id = 'carol'"));
  }

  auto taken = dorv({"inbox", "bob", "--take"});
  ASSERT_EQ(taken.code, 0) << taken.err;
  EXPECT_EQ(taken.out,
            "<EVENT type=\"msg\" from=\"alice\">a &amp; &lt;b&gt;<br>&quot;line 2&quot;</EVENT>\n"
            "<EVENT type=\"alarm\" target-time=\"2026-12-21T09:00:00+00:00\" "
            "current-time=\"2026-12-21T09:00:01+00:00\">stand-up</EVENT>\n");
  EXPECT_NE(taken.err.find("took 2 messages for bob"), std::string::npos) << taken.err;

  auto again = dorv({"inbox", "bob", "--take"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("no message waits for bob"), std::string::npos) << again.err;
  // The held row is left, as the listener's pending delivery leaves it.
  auto left = Json::parse(dorv({"inbox", "bob", "--json"}).out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["body"], "held back");

  // A listener that starts now hands none of the taken messages out again.
  auto bob = start_listener_only("bob");
  EventTally tally;
  ASSERT_TRUE(tally_until(bob, tally, [&] { return tally.messages.size() == 1; }))
      << bob.stderr_so_far();
  EXPECT_EQ(tally.messages, (std::map<std::string, int>{{"held back", 1}}));
  EXPECT_TRUE(tally.alarms.empty());
}

TEST_F(CliInboxTake, JsonGivesEachTakenMessageAsARecord) {
  ASSERT_EQ(dorv({"send", "bob", "--from", "alice", "one\ntwo"}).code, 0);
  auto taken = dorv({"inbox", "bob", "--take", "--json"});
  ASSERT_EQ(taken.code, 0) << taken.err;
  Json list = Json::parse(taken.out);
  ASSERT_EQ(list.size(), 1u) << taken.out;
  EXPECT_EQ(list[0]["from"], "alice");
  EXPECT_EQ(list[0]["body"], "one\ntwo");
  EXPECT_EQ(list[0]["event"], "<EVENT type=\"msg\" from=\"alice\">one<br>two</EVENT>");
  EXPECT_TRUE(list[0]["id"].is_number_integer() && list[0]["created_at"].is_number_integer());
  auto empty = dorv({"inbox", "bob", "--take", "--json"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(Json::parse(empty.out), Json::array());
  auto nobody = dorv({"inbox", "nobody", "--take"});
  EXPECT_EQ(nobody.code, 1);
  EXPECT_NE(nobody.err.find("nobody has no perch"), std::string::npos) << nobody.err;
  EXPECT_FALSE(fs::exists(perch("nobody")));
}

// The mark is text at the body's start: a listener delivers the message as
// any other, so one that knows nothing of the mark loses nothing.
TEST_F(CliInboxTake, AnUrgentMessageIsDeliveredAsItStandsWithItsMark) {
  auto bob = start_serving_listener("bob");
  auto sent = dorv({"send", "bob", "--from", "lead", "--urgent", "stop the refactor"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.err.find("sent to bob's listener"), std::string::npos) << sent.err;
  EventTally tally;
  ASSERT_TRUE(tally_until(bob, tally, [&] { return !tally.messages.empty(); }));
  EXPECT_EQ(tally.messages, (std::map<std::string, int>{{"[urgent] stop the refactor", 1}}));
}

// Three `dorv inbox --take` and the listener's own pending delivery take from
// one spool at the same moment; every message reaches exactly one of them.
TEST_F(CliInboxTake, TakesRacingTheListenerHandEachMessageOutOnce) {
  constexpr int kRuns = 25;
  constexpr int kMessages = 20;
  auto bob = start_serving_listener("bob", {"--poll-interval", "5", "--flood-limit", "0"});
  const fs::path idle = perch("bob") / ".idle-ready";
  EventTally listener_tally;
  EventTally taker_tally;
  for (int run = 0; run < kRuns; ++run) {
    // Busy: the listener leaves the spool alone until the marker returns.
    ASSERT_TRUE(wait_until([&] {
      fs::remove(idle);
      std::this_thread::sleep_for(20ms);
      return !fs::exists(idle);
    }));
    for (int i = 0; i < kMessages; ++i)
      ASSERT_TRUE(spool_message(
          "bob", "alice", "r" + std::to_string(run) + "-m" + std::to_string(i), dorvery_home()));
    // One side gets a head start that grows run by run: the listener (its
    // marker first) in even runs, the commands in odd ones, so that across
    // the runs the takes meet at every point of a command's start (which the
    // sanitizers and wine make many times slower).
    // Growing with the square: a few milliseconds decide natively, a few
    // hundred under wine.
    const auto lead = std::chrono::milliseconds((run / 2) * (run / 2) * 2);
    const bool listener_first = run % 2 == 0;
    if (listener_first) {
      write_file(idle, "");
      std::this_thread::sleep_for(lead);
    }
    auto first = start({"inbox", "bob", "--take"});
    if (!listener_first) {
      std::this_thread::sleep_for(lead);
      write_file(idle, "");
    }
    auto second = start({"inbox", "bob", "--take"});
    auto third = start({"inbox", "bob", "--take"});
    for (auto* taker : {&first, &second, &third}) {
      ASSERT_EQ(taker->wait(kPatience), 0) << taker->stderr_so_far();
      while (auto line = taker->read_stdout_line(0ms)) taker_tally.add_line(*line);
    }
    const std::size_t expected = static_cast<std::size_t>(run + 1) * kMessages;
    ASSERT_TRUE(tally_until(
        bob, listener_tally,
        [&] {
          return listener_tally.messages.size() + taker_tally.messages.size() >= expected &&
                 count_pending_messages("bob", dorvery_home(), unix_time_secs()).value_or(1) == 0;
        }))
        << "run " << run;
  }
  listener_tally.take_lines(bob, 200ms);
  std::map<std::string, int> all = taker_tally.messages;
  for (const auto& [body, times] : listener_tally.messages) all[body] += times;
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kRuns) * kMessages);
  for (const auto& [body, times] : all) EXPECT_EQ(times, 1) << body;
  EXPECT_TRUE(taker_tally.other_lines.empty());
  // Which side wins is the machine's to decide: on a loaded or emulated host
  // one side can win every run (under wine a command's start may outlast
  // the listener's whole take). Said, not asserted: what is asserted above
  // is that no message was handed out twice or lost.
  if (taker_tally.messages.empty() || listener_tally.messages.empty())
    std::cerr << "note: only " << (taker_tally.messages.empty() ? "the listener" : "the commands")
              << " took messages in these runs\n";
}

}  // namespace
}  // namespace kiv::testing

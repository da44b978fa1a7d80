// Two sites on one broker: messages and alarms each way, a reply by the
// sender id shown, mixed recipients, and the agents of every site.
#include <gtest/gtest.h>

#include "event_lines.h"
#include "site_fixture.h"

namespace kiv::testing {
namespace {

TEST_F(TwoSitesTest, MessagesAndAlarmsEachWayAndAReplyByTheShownId) {
  auto& laptop = site("laptop");
  auto& buildbox = site("buildbox");
  auto& alice = laptop.listen("alice");
  auto& bob = buildbox.listen("bob");
  EventLog alice_events, bob_events;

  auto sent = laptop.dorv({"send", "bob@buildbox", "--from", "alice", "hello bob"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err, "stored for bob@buildbox\n");
  ASSERT_TRUE(bob_events.wait_for(bob, "msg", "hello bob", 15s));
  EXPECT_EQ(bob_events.events().back().from, "alice@laptop");

  // The reply goes to the id the EVENT showed.
  auto reply =
      buildbox.dorv({"send", bob_events.events().back().from, "--from", "bob", "hi alice"});
  EXPECT_EQ(reply.code, 0) << reply.err;
  ASSERT_TRUE(alice_events.wait_for(alice, "msg", "hi alice", 15s));
  EXPECT_EQ(alice_events.events().back().from, "bob@buildbox");

  for (auto [from, to, text] : {std::tuple{&laptop, "bob@buildbox", "alarm for bob"},
                                std::tuple{&buildbox, "alice@laptop", "alarm for alice"}}) {
    auto set = from->dorv({"alarm", to, "--in", "1", text});
    EXPECT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.err, std::string("stored for ") + to + "\n");
  }
  EXPECT_TRUE(bob_events.wait_for(bob, "alarm", "alarm for bob", 15s));
  EXPECT_TRUE(alice_events.wait_for(alice, "alarm", "alarm for alice", 15s));
}

TEST_F(TwoSitesTest, MixedRecipientsAndTheAgentsOfEverySite) {
  auto& laptop = site("laptop");
  auto& buildbox = site("buildbox");
  auto& carol = laptop.listen("carol");
  auto& bob = buildbox.listen("bob");
  EventLog carol_events, bob_events;

  // This site's own name is a local address too.
  auto sent = laptop.dorv({"send", "carol,bob@buildbox,dave@laptop", "--from", "alice", "standup"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.err.find("sent to carol's listener"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("queued for dave, which has never listened here"), std::string::npos);
  EXPECT_NE(sent.err.find("stored for bob@buildbox"), std::string::npos) << sent.err;
  EXPECT_TRUE(carol_events.wait_for(carol, "msg", "standup", 15s));
  EXPECT_TRUE(bob_events.wait_for(bob, "msg", "standup", 15s));

  // A site the broker knows nothing of: stored in the stream all the same.
  auto unknown = laptop.dorv({"send", "x@nowhere", "--from", "alice", "into the void"});
  EXPECT_EQ(unknown.code, 0) << unknown.err;

  std::string listed;
  EXPECT_TRUE(eventually(
      [&] {
        listed = laptop.dorv({"agents", "--sites"}).out;
        return listed.find("bob") != std::string::npos && listed.find("carol") != std::string::npos;
      },
      20s))
      << listed;
  EXPECT_NE(listed.find("buildbox"), std::string::npos) << listed;
  auto json = laptop.dorv({"agents", "--sites", "--json"});
  EXPECT_NE(json.out.find(R"("id":"bob")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("site":"buildbox")"), std::string::npos) << json.out;

  // The sending site knows carol listens once the laptop's bridge has
  // published her (every few seconds).
  EXPECT_TRUE(eventually(
      [&] {
        return buildbox.dorv({"agents", "--sites", "--json"}).out.find(R"("id":"carol")") !=
               std::string::npos;
      },
      20s));
  auto everyone = buildbox.dorv({"send", "--all-sites", "--from", "bob", "all hands"});
  EXPECT_EQ(everyone.code, 0) << everyone.err;
  EXPECT_TRUE(carol_events.wait_for(carol, "msg", "all hands", 15s));
  // The sender itself is left out.
  bob_events.take(bob);
  EXPECT_EQ(bob_events.count("msg", "all hands"), 0);
}

TEST_F(TwoSitesTest, OneBridgePerSite) {
  auto second = site("laptop").dorv({"bridge"}, 10s);
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("a bridge already runs for this site (pid "), std::string::npos)
      << second.err;
  auto status = site("laptop").dorv({"bridge", "--status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.err.find("outbox: 0"), std::string::npos) << status.err;
}

}  // namespace
}  // namespace kiv::testing

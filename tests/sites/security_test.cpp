// Who may speak: a broker that wants credentials, a credentials file others
// can read, and messages published by hand around the bridge.
#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/nats_client.h"
#include "bridge/subject_code.h"
#include "event_lines.h"
#include "site_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(SitesTest, ABrokerThatRefusesTheConnectionIsReportedAndNothingIsStored) {
  // The broker from SetUp already runs without credentials, and start() is what writes the
  // configuration file, so the authorization block takes effect only through this stop and start.
  // The port stays the same, so the url given to the site still fits.
  server().stop();
  server().set_config("authorization {\n user: kiv\n password: only-for-this-test\n}\n");
  ASSERT_TRUE(server().start());
  auto& laptop = site("laptop");
  auto bridge = laptop.start({"bridge"});
  std::string status;
  EXPECT_TRUE(eventually(
      [&] {
        status = laptop.dorv({"bridge", "--status"}).err;
        return status.find("last error: cannot connect") != std::string::npos;
      },
      15s))
      << status;
  EXPECT_NE(status.find("not connected"), std::string::npos) << status;
  // Without its first letter the word matches both "Authorization" and "authorization".
  EXPECT_NE(status.find("uthoriz"), std::string::npos) << status;
  auto sent = laptop.dorv({"send", "bob@buildbox", "--from", "alice", "keep this"});
  // A refused send must not claim that the broker stored the message. It has to give the reason
  // and say that the message waits in the queue, without quoting its body.
  EXPECT_EQ(sent.err.find("stored for"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("uthoriz"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("queued for bob@buildbox"), std::string::npos) << sent.err;
  EXPECT_EQ(sent.err.find("keep this"), std::string::npos) << "a body in an error text";
}

TEST_F(SitesTest, ACredentialsFileOthersCanReadIsRefused) {
  auto& laptop = site("laptop");
  const fs::path creds = dir() / "user.creds";
  write_file(creds, "-----BEGIN NATS USER JWT-----\nx\n------END NATS USER JWT------\n");
  // With no option given, fs::permissions replaces the whole mode, so the file ends as 0644
  // whatever the umask was when it was written.
  fs::permissions(creds, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  // This replaces the nullopt that Site's constructor put there. Each child gets its environment
  // when it starts, so the variable must be set before the send and the bridge below.
  laptop.set_env("KIV_NATS_CREDS", creds.string());
  auto sent = laptop.dorv({"send", "bob@buildbox", "--from", "alice", "hello"});
  EXPECT_NE(sent.err.find("can be read by other users"), std::string::npos) << sent.err;
  EXPECT_EQ(sent.err.find("stored for"), std::string::npos) << sent.err;
  // The bridge is a process of its own that outlives the command, so its refusal is looked for
  // through the status, repeatedly, until it has tried to connect.
  auto bridge = laptop.start({"bridge"});
  std::string status;
  EXPECT_TRUE(eventually(
      [&] {
        status = laptop.dorv({"bridge", "--status"}).err;
        return status.find("can be read by other users") != std::string::npos;
      },
      15s))
      << status;
}

TEST_F(SitesTest, MessagesPublishedByHandAreStoredOnlyWhenTheyAreForThisSiteAndWellFormed) {
  auto& buildbox = site("buildbox");
  ASSERT_TRUE(buildbox.start_bridge());
  auto& bob = buildbox.listen("bob");
  // This connection belongs to the test itself and goes straight to the broker, so no dorv command
  // gets to check or complete what is published.
  auto link =
      bridge::NatsLink::connect({{server().url()}, std::nullopt, std::nullopt, 2s, false, "t"});
  ASSERT_TRUE(link) << link.error().message;
  using bridge::RemoteKind;
  // An ASSERT inside a lambda leaves only the lambda: a failed publish marks the test as failed,
  // but the publishes after it still run.
  auto publish = [&](std::string subject, std::string id, std::string from, std::string body) {
    auto done = link->publish(
        {std::move(subject), std::move(id), std::move(from), std::nullopt, std::move(body)}, 5s);
    ASSERT_TRUE(done) << done.error().message;
  };
  // Another site's subject, for an agent of the same name.
  publish(bridge::message_subject("laptop", "bob", RemoteKind::msg), "hand-1", "eve@x",
          "other site");
  // This site's, without a message id, and with a sender that names no site.
  publish(bridge::message_subject("buildbox", "bob", RemoteKind::msg), "", "eve@x", "no id secret");
  // The sender "eve" has no "@site" part. The word "secret" in this body and the one before is
  // what the log is searched for at the end.
  publish(bridge::message_subject("buildbox", "bob", RemoteKind::msg), "hand-2", "eve",
          "forged secret");
  // An alarm without its epoch.
  publish(bridge::message_subject("buildbox", "bob", RemoteKind::alarm), "hand-3", "eve@x",
          "no epoch");
  // The valid message goes last, so that its arrival marks the point at which the four before it
  // should have been dealt with.
  publish(bridge::message_subject("buildbox", "bob", RemoteKind::msg), "hand-4", "eve@x",
          "well formed");
  EventLog events;
  ASSERT_TRUE(events.wait_for(bob, "msg", "well formed", 15s));
  // Picks up whatever else reached bob, so that the count of one also shows that none of the other
  // four messages was delivered.
  events.take(bob);
  ASSERT_EQ(events.events().size(), 1u) << events.events().front().body;
  const std::string log = buildbox.bridge()->stderr_so_far();
  EXPECT_NE(log.find("it has no message id"), std::string::npos) << log;
  EXPECT_NE(log.find("not an <id>@<site> address"), std::string::npos) << log;
  EXPECT_NE(log.find("without a valid epoch"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << "a body in the log: " << log;
}

}  // namespace
}  // namespace kiv::testing

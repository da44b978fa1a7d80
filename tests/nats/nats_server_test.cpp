// The test nats-server helper, built in every build (also where no NATS
// client is linked): under wine this shows whether a Windows test binary can
// start the native server and reach it on 127.0.0.1.
#include "nats_server.h"

#include <filesystem>

#include "platform/socket.h"
#include "test_support.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

TEST(NatsServerTest, StartsWithJetStreamAndComesBackOnItsPortAfterAKill) {
  TempDir dir;
  auto server = NatsServer::start({.name = "solo", .store_dir = dir.path() / "store"});
  ASSERT_TRUE(server) << server.error().message;
  const uint16_t port = server->client_port();
  EXPECT_EQ(server->url(), "nats://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "store" / "jetstream"));

  server->kill();
  EXPECT_FALSE(platform::connect_to({"127.0.0.1", port}, 1s)) << "the server still listens";

  auto restarted = server->restart();
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_EQ(server->client_port(), port);
  EXPECT_NE(server->log_so_far().find("JetStream"), std::string::npos) << server->log_so_far();
}

}  // namespace
}  // namespace kiv::testing

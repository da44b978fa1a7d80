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
  auto server = NatsServer::start({.name = "solo"});
  ASSERT_TRUE(server) << server.error().message;
  const uint16_t port = server->client_port();
  EXPECT_EQ(server->url(), "nats://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(std::filesystem::exists(server->store_dir() / "jetstream"));

  server->kill();
  EXPECT_FALSE(platform::connect_to({"127.0.0.1", port}, 1s)) << "the server still listens";

  auto restarted = server->restart();
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_EQ(server->client_port(), port);
  EXPECT_NE(server->log().find("Starting JetStream"), std::string::npos) << server->log();
}

TEST(NatsServerTest, ClusterNodesRunOnTheirOwnPortsAndOneCanBeKilled) {
  auto cluster = NatsCluster::start();
  ASSERT_TRUE(cluster) << cluster.error().message;
  ASSERT_EQ(cluster->size(), 3u);
  cluster->node(0).kill();
  EXPECT_EQ(cluster->urls(), cluster->node(1).url() + "," + cluster->node(2).url());
  EXPECT_NE(cluster->node(1).client_port(), cluster->node(2).client_port());
  EXPECT_TRUE(platform::connect_to({"127.0.0.1", cluster->node(2).client_port()}, 1s));
}

}  // namespace
}  // namespace kiv::testing

/*
 * Builds three broker nodes that know one another's cluster ports and, when a test asks, two sites
 * that reach them through chosen URLs. SetUp fills nodes_, whose indexes urls_of takes; the
 * resulting lists go to make_sites. A failed assertion there returns only from make_sites, so its
 * caller must check HasFatalFailure before using a site.
 */
#include "cluster_fixture.h"

#include "bridge/nats_client.h"

namespace kiv::testing {

void ClusterSitesTest::SetUp() {
  if (!bridge::NatsLink::available()) GTEST_SKIP() << "this build has no NATS client";
  if (!nats_server_program()) GTEST_SKIP() << "no nats-server on this machine";
  std::vector<int> cluster_ports;
  // All three ports are picked before any node is configured, because each node's routes name the
  // other two: node 1 gets the ports of 0 and 2.
  for (int i = 0; i < 3; ++i) cluster_ports.push_back(free_port());
  for (int i = 0; i < 3; ++i) {
    nodes_.push_back(std::make_unique<NatsServer>(dir_.path() / ("n" + std::to_string(i)),
                                                  "n" + std::to_string(i)));
    std::vector<int> routes;
    for (int j = 0; j < 3; ++j)
      if (j != i) routes.push_back(cluster_ports[j]);
    nodes_.back()->set_cluster(cluster_ports[i], routes);
  }
  for (auto& node : nodes_) ASSERT_TRUE(node->start());
}

std::string ClusterSitesTest::urls_of(const std::vector<int>& nodes) const {
  std::string urls;
  for (int i : nodes) urls += (urls.empty() ? "" : ",") + nodes_[i]->url();
  return urls;
}

void ClusterSitesTest::make_sites(const std::string& laptop_urls,
                                  const std::string& buildbox_urls) {
  laptop_ = std::make_unique<Site>(dir_.path() / "laptop" / "kiv", "laptop", laptop_urls);
  buildbox_ = std::make_unique<Site>(dir_.path() / "buildbox" / "kiv", "buildbox", buildbox_urls);
  ASSERT_TRUE(laptop_->start_bridge()) << laptop_->dorv({"bridge", "--status"}).err;
  ASSERT_TRUE(buildbox_->start_bridge()) << buildbox_->dorv({"bridge", "--status"}).err;
}

}  // namespace kiv::testing

// A three-node JetStream cluster on loopback ports and two sites, laptop and
// buildbox, each configured with the nodes a test gives it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "site_fixture.h"

namespace kiv::testing {

class ClusterSitesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The URLs of the given nodes, comma-separated; all_urls() of every node.
  std::string urls_of(const std::vector<int>& nodes) const;
  std::string all_urls() const { return urls_of({0, 1, 2}); }
  // Makes both sites and starts their bridges.
  void make_sites(const std::string& laptop_urls, const std::string& buildbox_urls);

  TempDir dir_;
  std::vector<std::unique_ptr<NatsServer>> nodes_;
  std::unique_ptr<Site> laptop_, buildbox_;
};

}  // namespace kiv::testing

// A site cut off from the broker for 30 s, a partition rather than a broker
// that went away: nftables drops every packet to and from the one node the
// site knows, established connections included, while the other site and
// the cluster's own routes go on. Runs only where this process has a network
// namespace of its own (./dev test runs the site tests in one), so that no
// rule ever touches the machine's own network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cluster_fixture.h"
#include "event_lines.h"
#include "message_flow.h"
#include "platform/child_process.h"
#include "site_fixture.h"

namespace kiv::testing {
namespace {

// Whether the runner says this process has a network namespace of its own
// (KIV_TEST_OWN_NETWORK=1) and it holds nothing but the loopback device.
bool in_network_of_its_own() {
  const char* said = std::getenv("KIV_TEST_OWN_NETWORK");
  if (said == nullptr || std::string(said) != "1") return false;
  std::ifstream devices("/proc/net/dev");
  std::string line;
  int others = 0;
  for (int n = 0; std::getline(devices, line); ++n)
    if (n >= 2 && line.find("lo:") == std::string::npos) ++others;
  return devices.eof() && others == 0;
}

// Runs `nft` with `args`; whether it succeeded.
bool nft(const std::vector<std::string>& args) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin"}) {
    const std::filesystem::path exe = std::filesystem::path(dir) / "nft";
    if (!std::filesystem::exists(exe)) continue;
    auto child = platform::ChildProcess::start({.exe = exe, .args = args});
    return child && child->wait(10s) == 0;
  }
  return false;
}

class CutOffTest : public ClusterSitesTest {
 protected:
  void SetUp() override {
    if (!in_network_of_its_own()) GTEST_SKIP() << "no network namespace of its own";
    if (!nft({"list", "tables"})) GTEST_SKIP() << "no usable nft here";
    ClusterSitesTest::SetUp();
  }
  void TearDown() override { heal(); }

  // Drops every packet to or from `port` on this namespace's loopback.
  bool cut(int port) {
    const auto p = std::to_string(port);
    return nft({"add", "table", "inet", "kivcut"}) &&
           nft({"add", "chain", "inet", "kivcut", "out",
                "{ type filter hook output priority 0 ; }"}) &&
           nft({"add", "rule", "inet", "kivcut", "out", "tcp", "dport", p, "drop"}) &&
           nft({"add", "rule", "inet", "kivcut", "out", "tcp", "sport", p, "drop"});
  }
  void heal() { (void)nft({"delete", "table", "inet", "kivcut"}); }
};

TEST_F(CutOffTest, TheSendingSiteCutOffForThirtySecondsQueuesAndCatchesUp) {
  // laptop knows node 0 only; buildbox the other two.
  make_sites(urls_of({0}), urls_of({1, 2}));
  if (HasFatalFailure()) return;
  auto& bob = buildbox_->listen("bob");
  EventLog log;
  Outcomes out;
  auto senders = start_senders(*laptop_, "bob@buildbox", out, 60ms);
  ASSERT_TRUE(eventually([&] { return out.done >= 150; }, 60s));
  ASSERT_TRUE(cut(nodes_[0]->port()));
  std::this_thread::sleep_for(30s);
  heal();
  expect_every_message_once(senders, out, log, bob, 120s);
  std::lock_guard guard(out.lock);
  EXPECT_GT(out.counts["queued"], 0) << "the partition queued nothing";
}

}  // namespace
}  // namespace kiv::testing

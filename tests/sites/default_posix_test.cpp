// The default stays: with no broker configured a listener starts no bridge
// and its turns look at nothing new; with one configured, listeners start
// the site's one bridge by themselves.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "bridge/bridge_lock.h"
#include "bridge/bridge_status.h"
#include "site_fixture.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

TEST(DefaultSite, WithNothingConfiguredNoBridgeRunsAndNoTurnLooksForOne) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "no strace";
  TempDir dir;
  Site alone(dir.path() / "kiv", "alone", "");
  alone.set_env("KIV_NATS_URL", std::nullopt);
  alone.set_env("KIV_SITE", std::nullopt);
  const fs::path log = dir.path() / "strace.log";
  platform::ChildOptions options;
  options.exe = "/usr/bin/strace";
  options.args = {"-f",
                  "-qq",
                  "-e",
                  "trace=%file,%network,%process",
                  "-o",
                  log.string(),
                  sibling_executable("dorv").string(),
                  "poll",
                  "alice",
                  "listen",
                  "--poll-interval",
                  "20"};
  // Site::start runs dorv itself; strace goes in front of it here.
  auto env = platform::environment();
  std::erase_if(env, [](const auto& p) { return p.name.starts_with("KIV_"); });
  env.push_back({"KIV_HOME", alone.home().string()});
  // LeakSanitizer cannot run under a tracer (the sanitizer build).
  std::erase_if(env, [](const auto& p) { return p.name == "ASAN_OPTIONS"; });
  env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  options.env = env;
  auto listener = platform::ChildProcess::start(options);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(eventually([&] { return fs::exists(alone.home() / "dorvery/alice/.idle-ready"); }));
  std::this_thread::sleep_for(1500ms);  // some 75 turns
  auto sent = alone.dorv({"send", "alice", "--from", "bob", "local as ever"});
  EXPECT_EQ(sent.err, "sent to alice's listener\n");
  EXPECT_EQ(alone.dorv({"stop", "alice"}).code, 0);
  EXPECT_EQ(listener->wait(10s), 0);

  std::ifstream in(log);
  int sites_looks = 0;
  for (std::string line; std::getline(in, line);) {
    sites_looks += line.find("sites.json") != std::string::npos;
    EXPECT_EQ(line.find("\"bridge\""), std::string::npos) << "a bridge was started: " << line;
    EXPECT_EQ(line.find((alone.home() / "bridge").string()), std::string::npos) << line;
    if (line.find("connect(") != std::string::npos && line.find("AF_INET") != std::string::npos) {
      EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << "off the machine: " << line;
    }
  }
  EXPECT_LE(sites_looks, 1) << "only start-up may look for the settings";
  EXPECT_FALSE(fs::exists(alone.home() / "bridge"));
  auto bridge = alone.dorv({"bridge"});
  EXPECT_EQ(bridge.code, 64);
  EXPECT_NE(bridge.err.find("no broker is configured"), std::string::npos) << bridge.err;
}

TEST_F(SitesTest, ListenersStartTheSitesOneBridge) {
  auto& laptop = site("laptop");
  {
    auto a = laptop.start({"poll", "alice", "listen"});
    auto b = laptop.start({"poll", "bob", "listen"});
    EXPECT_TRUE(laptop.wait_connected()) << laptop.dorv({"bridge", "--status"}).err;
    a.kill();
    b.kill();
  }
  auto status = bridge::read_bridge_status(Home{laptop.home()});
  ASSERT_TRUE(status && status->pid);
  std::ifstream in(laptop.home() / "bridge" / "bridge.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::regex connected("connected to nats://");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), connected),
                          std::sregex_iterator()),
            1)
      << text;
  // The bridges outlive the listeners that started them; they are this
  // test's. A second start may still wait for the lock (up to a second) and
  // take it once the first is gone: each holder is ended until the lock is
  // free, and it is then held past that wait.
  const Home home{laptop.home()};
  for (int round = 0; round < 100; ++round) {
    if (auto free = bridge::take_bridge_lock(home, 0ms)) {
      std::this_thread::sleep_for(1500ms);
      return;
    }
    if (auto holder = bridge::read_bridge_status(home); holder && holder->pid)
      ::kill(static_cast<pid_t>(holder->pid), SIGKILL);
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "a bridge of the site kept running";
}

}  // namespace
}  // namespace kiv::testing

// Sites for the tests that cross machines: a real nats-server (JetStream on
// a temporary store, free loopback ports, started and stopped by the test),
// and sites, each a home of its own with its own bridge and listeners, all
// real dorv processes. Skipped where this build has no NATS client or the
// machine no nats-server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "test_support.h"

namespace kiv::testing {

using namespace std::chrono_literals;

// One nats-server process; its store and port survive a stop and a start.
class NatsServer {
 public:
  NatsServer(std::filesystem::path dir, std::string name);
  // Extra lines of its configuration file (authorisation, a cluster).
  void set_config(std::string config) { config_ = std::move(config); }
  void set_cluster(int cluster_port, const std::vector<int>& route_ports);
  [[nodiscard]] bool start();  // waits until it accepts connections
  void stop();                 // SIGKILL
  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path dir_;
  std::string name_;
  int port_;
  std::string config_;
  std::optional<platform::ChildProcess> process_;
};

struct Run {
  int code = -1;
  std::string out, err;
};

// One site: a home, its name and the broker it is configured with.
class Site {
 public:
  Site(std::filesystem::path home, std::string name, const std::string& url);
  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }
  // Sets (or with nullopt removes) one variable of this site's environment.
  void set_env(const std::string& name, std::optional<std::string> value);

  Run dorv(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s) const;
  platform::ChildProcess start(const std::vector<std::string>& args) const;
  // `dorv bridge`, waiting until its status names a broker.
  [[nodiscard]] bool start_bridge();
  void kill_bridge();
  platform::ChildProcess* bridge() { return bridge_ ? &*bridge_ : nullptr; }
  // `dorv poll AGENT listen`, waiting until it is idle-ready.
  platform::ChildProcess& listen(const std::string& agent);
  // Asks `agent`'s listener to end (as Ctrl-C does) and waits for it; the
  // ended process, whose output can still be read, or nullopt.
  std::optional<platform::ChildProcess> stop_listener(const std::string& agent);
  // Waits until `dorv bridge --status` says it is connected.
  [[nodiscard]] bool wait_connected(std::chrono::milliseconds limit = 20s) const;

 private:
  std::vector<platform::EnvPair> environment() const;
  std::filesystem::path home_;
  std::string name_;
  std::map<std::string, std::optional<std::string>> env_;
  std::optional<platform::ChildProcess> bridge_;
  std::map<std::string, platform::ChildProcess> listeners_;
  std::filesystem::path work_;
};

// The test's temporary folder and one broker; sites made on demand.
class SitesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  Site& site(const std::string& name);
  NatsServer& server() { return *server_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  TempDir dir_;
  std::unique_ptr<NatsServer> server_;
  std::map<std::string, std::unique_ptr<Site>> sites_;
};

// The sites laptop and buildbox on the one broker, each with its bridge.
class TwoSitesTest : public SitesTest {
 protected:
  void SetUp() override;
};

// The nats-server program, or nullopt.
std::optional<std::filesystem::path> nats_server_program();
// A loopback port nobody listens on now.
int free_port();
// Waits until `done` holds, at most `limit`, looking every 50 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s);

}  // namespace kiv::testing

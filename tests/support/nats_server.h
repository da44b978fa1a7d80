// A real nats-server for tests: started with JetStream on, its store and log
// in a folder of its own (removed with it), on free loopback ports, stopped
// or killed by the test. NatsCluster starts three of them as one JetStream
// cluster, so a test can lose one node and keep going.
//
// The executable is $KIV_NATS_SERVER when set, else Debian's nats-server.
// Under wine the Windows test binary starts the native Linux server: wine
// starts a Linux program detached and hands back no process handle (pid 0,
// a null handle), so there the server is told its pid file, stopped through
// `nats-server --signal` and watched through its port; its folder lies below
// Z:\tmp, whose Linux path the server is given.
//
// This support code speaks no NATS itself beyond waiting for the server's
// greeting, so it builds where no NATS client does. One thread uses a
// NatsServer at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/child_process.h"

namespace kiv::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, read, closed).
[[nodiscard]] Result<uint16_t> free_loopback_port();

// The nats-server executable; not_found when there is none.
[[nodiscard]] Result<std::filesystem::path> nats_server_executable();

struct NatsServerOptions {
  std::string name;          // the server_name, unique in a cluster
  uint16_t client_port = 0;  // 0: a free port is chosen
  // Cluster membership; empty cluster_name: a server of its own.
  std::string cluster_name;
  uint16_t cluster_port = 0;          // 0 in a cluster: a free port is chosen
  std::vector<uint16_t> route_ports;  // the other members' cluster ports
};

class NatsServer {
 public:
  // Starts the server and waits until it greets a client on its port.
  [[nodiscard]] static Result<NatsServer> start(NatsServerOptions options);

  NatsServer(NatsServer&& other) noexcept;
  NatsServer& operator=(NatsServer&&) = delete;
  // Kills a server that still runs and removes its folder.
  ~NatsServer();

  // "nats://127.0.0.1:PORT".
  std::string url() const;
  uint16_t client_port() const { return options_.client_port; }
  const NatsServerOptions& options() const { return options_; }
  // JetStream's store folder, as this process names it.
  std::filesystem::path store_dir() const { return dir_ / "store"; }
  bool running() const { return running_; }

  // A clean shutdown (SIGINT; Windows without wine: a kill) and a wait for
  // the end, so the store is flushed.
  void stop();
  // SIGKILL / TerminateProcess: a crash. Returns once the port is closed.
  void kill();
  // Starts it again with the same options, ports and store.
  [[nodiscard]] Result<> restart();

  // The server's log so far.
  std::string log() const;

 private:
  NatsServer(NatsServerOptions options, std::filesystem::path dir, std::string unix_dir);
  [[nodiscard]] Result<> launch();
  [[nodiscard]] Result<> launch_child(const std::filesystem::path& exe,
                                      const std::vector<std::string>& args);
  [[nodiscard]] Result<> launch_detached(const std::filesystem::path& exe,
                                         const std::vector<std::string>& args);
  [[nodiscard]] Result<> wait_until_greeting();
  void signal_detached(const std::string& command);
  bool wait_until_closed();

  NatsServerOptions options_;
  std::filesystem::path dir_;  // the server's own folder, as this process names it
  std::string unix_dir_;       // the same folder as the server names it
  bool running_ = false;
  std::optional<platform::ChildProcess> child_;  // the server, where it is our child
  uint32_t detached_pid_ = 0;                    // the server, under wine
};

// Three servers as one JetStream cluster on free loopback ports. start()
// waits until every node greets clients; the JetStream meta leader may still
// be in election then, so a first request should be retried for a few
// seconds.
class NatsCluster {
 public:
  [[nodiscard]] static Result<NatsCluster> start(const std::string& cluster_name = "kiv-test");
  NatsServer& node(std::size_t i) { return nodes_.at(i); }
  std::size_t size() const { return nodes_.size(); }
  // The client URLs of the nodes that run, comma-separated.
  std::string urls() const;

 private:
  std::vector<NatsServer> nodes_;
};

}  // namespace kiv::testing

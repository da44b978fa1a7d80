// A real nats-server for tests: started as a child with JetStream on and its
// store in a folder the caller owns, on free loopback ports, stopped or
// killed by the test. NatsCluster starts three of them as one JetStream
// cluster, so a test can lose one node and keep going.
//
// The executable is $KIV_NATS_SERVER when set, else nats-server on the PATH
// (Debian's package). This support code speaks no NATS itself beyond waiting
// for the server's greeting, so it builds where no NATS client does.
// One thread uses a NatsServer at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/child_process.h"

namespace kiv::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, read, closed).
[[nodiscard]] Result<uint16_t> free_loopback_port();

// The nats-server executable; not_found when there is none.
[[nodiscard]] Result<std::filesystem::path> nats_server_executable();

struct NatsServerOptions {
  std::string name;                 // the server_name, unique in a cluster
  std::filesystem::path store_dir;  // JetStream's store, made when missing
  uint16_t client_port = 0;         // 0: a free port is chosen
  // Cluster membership; empty cluster_name: a server of its own.
  std::string cluster_name;
  uint16_t cluster_port = 0;
  std::vector<uint16_t> route_ports;  // the other members' cluster ports
};

class NatsServer {
 public:
  // Starts the server and waits until it greets a client on its port.
  [[nodiscard]] static Result<NatsServer> start(NatsServerOptions options);

  NatsServer(NatsServer&&) noexcept = default;
  NatsServer& operator=(NatsServer&&) noexcept = default;
  ~NatsServer() = default;  // the child is killed when it still runs

  // "nats://127.0.0.1:PORT".
  std::string url() const;
  uint16_t client_port() const { return options_.client_port; }
  const NatsServerOptions& options() const { return options_; }
  bool running() const { return child_.has_value(); }
  uint32_t pid() const;

  // SIGINT (POSIX; elsewhere a kill) and a wait for the exit: a clean
  // shutdown that flushes the store.
  void stop();
  // SIGKILL / TerminateProcess: a crash.
  void kill();
  // Starts it again with the same options, ports and store.
  [[nodiscard]] Result<> restart();

  // Everything the server wrote to standard error so far (its log).
  std::string log_so_far();

 private:
  explicit NatsServer(NatsServerOptions options) : options_(std::move(options)) {}
  [[nodiscard]] Result<> launch();

  NatsServerOptions options_;
  std::optional<platform::ChildProcess> child_;
  std::string log_;
};

// Three servers as one JetStream cluster on free loopback ports, with their
// stores below `root`. start() waits until every node greets clients; the
// JetStream meta leader may still be in election then, so a first request
// should be retried for a few seconds.
class NatsCluster {
 public:
  [[nodiscard]] static Result<NatsCluster> start(const std::filesystem::path& root,
                                                 const std::string& cluster_name = "kiv-test");
  NatsServer& node(std::size_t i) { return nodes_.at(i); }
  std::size_t size() const { return nodes_.size(); }
  // The client URLs of the nodes that run, comma-separated, as a client's
  // server list takes them.
  std::string urls() const;

 private:
  std::vector<NatsServer> nodes_;
};

}  // namespace kiv::testing

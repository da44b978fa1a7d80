/*
 * Starts and ends real nats-server processes for tests, alone or as a cluster of three.
 * NatsServer::start() settles the ports first and then calls launch(), which finds the executable,
 * starts the child and polls until it sends a NATS greeting. Since the options keep those ports
 * and the store folder, restart() can launch the same server again. Both ways of ending a server
 * add its standard error to log_ before dropping the child, so the log spans several runs.
 */
#include "nats_server.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/socket.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// A server's start on a loaded machine, with a JetStream store to recover,
// can take several seconds; this bound only keeps a broken start from
// hanging the test.
constexpr auto kStartBound = 30s;

std::vector<std::string> server_args(const NatsServerOptions& o) {
  std::vector<std::string> args = {
      "-a", "127.0.0.1", "-p", std::to_string(o.client_port), "-js", "-sd", o.store_dir.string()};
  if (!o.name.empty()) args.insert(args.end(), {"--server_name", o.name});
  if (!o.cluster_name.empty()) {
    args.insert(args.end(), {"--cluster_name", o.cluster_name, "--cluster",
                             "nats://127.0.0.1:" + std::to_string(o.cluster_port)});
    std::string routes;
    for (uint16_t port : o.route_ports) {
      if (!routes.empty()) routes += ",";
      routes += "nats://127.0.0.1:" + std::to_string(port);
    }
    if (!routes.empty()) args.insert(args.end(), {"--routes", routes});
  }
  return args;
}

// Whether a client connecting to `port` now is greeted with the server's
// INFO line, as a NATS server greets every client.
bool greets(uint16_t port) {
  auto socket = platform::connect_to({"127.0.0.1", port}, 1s);
  if (!socket) return false;
  std::array<std::byte, 5> head{};
  // An accepted connection is not enough: five bytes must arrive and read "INFO ", so another
  // program on the port, or a server that is not yet talking, gives false.
  if (!platform::read_exact(*socket, head, 1s, platform::mono_now() + 2s)) return false;
  return std::string_view(reinterpret_cast<const char*>(head.data()), head.size()) == "INFO ";
}

}  // namespace

// Errors from the socket calls pass through to the caller, so a returned port was really bound.
// The socket closes on return, leaving the port for the server.
Result<uint16_t> free_loopback_port() {
  KIV_TRY_ASSIGN(auto socket, platform::listen_loopback(1));
  KIV_TRY_ASSIGN(auto address, platform::local_address(socket));
  auto parsed = platform::parse_socket_address(address);
  if (!parsed) return fail(Error::io("cannot read the port of " + address));
  return parsed->port;
}

Result<std::filesystem::path> nats_server_executable() {
  // A value that is set is returned without checking that the file exists, so a wrong path shows
  // up only when the child is started. An empty value counts as unset.
  if (auto set = platform::get_env("KIV_NATS_SERVER"); set && !set->empty()) return *set;
  std::error_code ec;
  if (std::filesystem::exists("/usr/bin/nats-server", ec)) return "/usr/bin/nats-server";
  const std::string path = platform::get_env("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    // A missing colon gives npos, which min turns into the end of the string. For "/a:/b" the
    // pieces are 0 to 2 and 3 to 5, then start is 6, beyond the size of 5, and the loop ends.
    // Empty entries fail the end > start test below.
    const std::size_t end = std::min(path.find(':', start), path.size());
    const auto candidate = std::filesystem::path(path.substr(start, end - start)) / "nats-server";
    if (end > start && std::filesystem::exists(candidate, ec)) return candidate;
    start = end + 1;
  }
  return fail(Error::not_found(
      "nats-server is not installed (Debian package nats-server), and KIV_NATS_SERVER is unset"));
}

// Chosen ports are written back into the options before the server is built, since launch() reads
// them from there each time.
Result<NatsServer> NatsServer::start(NatsServerOptions options) {
  if (options.client_port == 0) {
    KIV_TRY_ASSIGN(options.client_port, free_loopback_port());
  }
  if (!options.cluster_name.empty() && options.cluster_port == 0) {
    KIV_TRY_ASSIGN(options.cluster_port, free_loopback_port());
  }
  NatsServer server(std::move(options));
  KIV_TRY(server.launch());
  return server;
}

Result<> NatsServer::launch() {
  KIV_TRY_ASSIGN(auto exe, nats_server_executable());
  std::error_code ec;
  std::filesystem::create_directories(options_.store_dir, ec);
  KIV_TRY_ASSIGN(auto child, platform::ChildProcess::start({exe, server_args(options_)}));
  child_.emplace(std::move(child));
  const auto deadline = platform::mono_now() + kStartBound;
  while (platform::mono_now() < deadline) {
    // A wait of zero only asks whether the child has ended. Asking before greets() means that a
    // server that gives up at once, for instance over a taken port, is reported with its exit code
    // and log and not after the full 30 seconds.
    if (auto code = child_->wait(0ms)) {
      log_ += child_->stderr_so_far();
      child_.reset();
      return fail(Error::io("nats-server ended at start with exit code " + std::to_string(*code) +
                            ":\n" + log_));
    }
    if (greets(options_.client_port)) return {};
    std::this_thread::sleep_for(50ms);
  }
  // kill() comes before the message is built because it also moves the server's output into log_,
  // which the message quotes.
  kill();
  return fail(Error::timed_out("nats-server did not greet clients on port " +
                               std::to_string(options_.client_port) + ":\n" + log_));
}

std::string NatsServer::url() const {
  return "nats://127.0.0.1:" + std::to_string(options_.client_port);
}

uint32_t NatsServer::pid() const { return child_ ? child_->pid() : 0; }

void NatsServer::stop() {
  if (!child_) return;
  // The kill is the fallback, used when the interrupt cannot be sent or the server has not ended
  // within the bound.
  if (!child_->interrupt() || !child_->wait(std::chrono::milliseconds(kStartBound))) child_->kill();
  (void)child_->wait(std::chrono::milliseconds(kStartBound));
  // Read after the exit, to include what the server wrote while shutting down, and before reset()
  // drops the child.
  log_ += child_->stderr_so_far();
  child_.reset();
}

void NatsServer::kill() {
  if (!child_) return;
  child_->kill();
  (void)child_->wait(std::chrono::milliseconds(kStartBound));
  log_ += child_->stderr_so_far();
  child_.reset();
}

// Ends the server as a crash would, without the orderly shutdown of stop(). After an earlier
// stop() or kill() it simply launches, as kill() then does nothing.
Result<> NatsServer::restart() {
  kill();
  return launch();
}

std::string NatsServer::log_so_far() {
  if (child_) log_ += child_->stderr_so_far();
  return log_;
}

Result<NatsCluster> NatsCluster::start(const std::filesystem::path& root,
                                       const std::string& cluster_name) {
  constexpr std::size_t kNodes = 3;
  std::array<uint16_t, kNodes> cluster_ports{};
  // All three cluster ports are chosen before any node starts, because each node's arguments name
  // the ports of the other two, including those not yet running.
  for (auto& port : cluster_ports) {
    KIV_TRY_ASSIGN(port, free_loopback_port());
  }
  NatsCluster cluster;
  for (std::size_t i = 0; i < kNodes; ++i) {
    NatsServerOptions o;
    o.name = cluster_name + "-" + std::to_string(i + 1);
    o.store_dir = root / o.name;
    o.cluster_name = cluster_name;
    o.cluster_port = cluster_ports[i];
    for (std::size_t j = 0; j < kNodes; ++j) {
      // A node gets no route to itself: node 0 is given the ports of nodes 1 and 2.
      if (j != i) o.route_ports.push_back(cluster_ports[j]);
    }
    // This waits only for the node's greeting to clients, not for its peers, so starting the nodes
    // one after another does not block. If one fails, the error returns and the nodes already
    // started go with the local cluster.
    KIV_TRY_ASSIGN(auto node, NatsServer::start(std::move(o)));
    cluster.nodes_.push_back(std::move(node));
  }
  return cluster;
}

std::string NatsCluster::urls() const {
  std::string out;
  for (const auto& node : nodes_) {
    // Stopped or killed nodes are left out, so the list changes between calls and is empty when
    // none runs.
    if (!node.running()) continue;
    if (!out.empty()) out += ",";
    out += node.url();
  }
  return out;
}

}  // namespace kiv::testing

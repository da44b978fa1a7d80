#include "nats_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/spawn.h"
#include "test_support.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server's start or end on a loaded machine, with a JetStream store to
// recover or flush, can take several seconds; this bound only keeps a broken
// server from hanging the test.
constexpr auto kBound = 30s;

std::vector<std::string> server_args(const NatsServerOptions& o, const std::string& unix_dir) {
  std::vector<std::string> args = {
      "-a",  "127.0.0.1",         "-p", std::to_string(o.client_port), "-js",
      "-sd", unix_dir + "/store", "-l", unix_dir + "/server.log"};
  if (!o.name.empty()) args.insert(args.end(), {"--server_name", o.name});
  if (o.cluster_name.empty()) return args;
  args.insert(args.end(), {"--cluster_name", o.cluster_name, "--cluster",
                           "nats://127.0.0.1:" + std::to_string(o.cluster_port)});
  std::string routes;
  for (uint16_t port : o.route_ports) {
    if (!routes.empty()) routes += ",";
    routes += "nats://127.0.0.1:" + std::to_string(port);
  }
  if (!routes.empty()) args.insert(args.end(), {"--routes", routes});
  return args;
}

// Whether a client connecting to `port` now is greeted with the server's
// INFO line, as a NATS server greets every client.
bool greets(uint16_t port) {
  auto socket = platform::connect_to({"127.0.0.1", port}, 1s);
  if (!socket) return false;
  std::array<std::byte, 5> head{};
  if (!platform::read_exact(*socket, head, 1s, platform::mono_now() + 2s)) return false;
  return std::string_view(reinterpret_cast<const char*>(head.data()), head.size()) == "INFO ";
}

bool port_closed(uint16_t port) { return !platform::connect_to({"127.0.0.1", port}, 1s); }

// The Linux path of a file that this process, under wine, names on drive Z:.
std::string linux_path(const fs::path& path) {
  std::string text = path.string();
  if (text.size() >= 2 && (text[0] == 'Z' || text[0] == 'z') && text[1] == ':') text.erase(0, 2);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Starts a Linux program under wine, without waiting for it. Wine starts a
// Linux program from the starting process itself, and a test binary that did
// so now and then found every later socket call failing with WSAENOTSOCK;
// started through wine's start.exe, only that short-lived process does it.
Result<> start_linux_program(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> start_args = {"/unix", linux_path(exe)};
  start_args.insert(start_args.end(), args.begin(), args.end());
  auto started = platform::spawn_and_wait("C:\\windows\\system32\\start.exe", start_args, {});
  if (!started) return fail(Error::io("cannot start " + exe.string() + ": " + started.error()));
  return {};
}

// A fresh name for a server's folder.
std::string folder_name() {
  static int counter = 0;
  return "kiv-nats-" + std::to_string(platform::current_pid()) + "-" +
         platform::u128_to_string(platform::wall_nanos().value_or(0)) + "-" +
         std::to_string(++counter);
}

}  // namespace

Result<uint16_t> free_loopback_port() {
  KIV_TRY_ASSIGN(auto socket, platform::listen_loopback(1));
  KIV_TRY_ASSIGN(auto address, platform::local_address(socket));
  auto parsed = platform::parse_socket_address(address);
  if (!parsed) return fail(Error::io("cannot read the port of " + address));
  return parsed->port;
}

Result<fs::path> nats_server_executable() {
  if (auto set = platform::get_env("KIV_NATS_SERVER"); set && !set->empty()) return *set;
  // Under wine the Linux file system is drive Z:.
  const std::string drive = under_wine() ? "Z:" : "";
  std::error_code ec;
  for (const char* where : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (fs::exists(drive + where, ec)) return drive + where;
  }
  return fail(Error::not_found(
      "nats-server is not installed (Debian package nats-server), and KIV_NATS_SERVER is unset"));
}

NatsServer::NatsServer(NatsServerOptions options, fs::path dir, std::string unix_dir)
    : options_(std::move(options)), dir_(std::move(dir)), unix_dir_(std::move(unix_dir)) {}

NatsServer::NatsServer(NatsServer&& other) noexcept
    : options_(std::move(other.options_)),
      dir_(std::exchange(other.dir_, {})),
      unix_dir_(std::move(other.unix_dir_)),
      running_(std::exchange(other.running_, false)),
      child_(std::exchange(other.child_, std::nullopt)),
      detached_pid_(std::exchange(other.detached_pid_, 0)) {}

NatsServer::~NatsServer() {
  kill();
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Result<NatsServer> NatsServer::start(NatsServerOptions options) {
  if (options.client_port == 0) {
    KIV_TRY_ASSIGN(options.client_port, free_loopback_port());
  }
  if (!options.cluster_name.empty() && options.cluster_port == 0) {
    KIV_TRY_ASSIGN(options.cluster_port, free_loopback_port());
  }
  const std::string name = folder_name();
  fs::path dir = under_wine() ? fs::path("Z:\\tmp") / name : fs::temp_directory_path() / name;
  std::string unix_dir = under_wine() ? "/tmp/" + name : dir.string();
  std::error_code ec;
  if (!fs::create_directories(dir / "store", ec))
    return fail(Error::io("cannot make " + dir.string() + ": " + ec.message()));
  NatsServer server(std::move(options), std::move(dir), std::move(unix_dir));
  KIV_TRY(server.launch());
  return server;
}

Result<> NatsServer::launch() {
  KIV_TRY_ASSIGN(auto exe, nats_server_executable());
  const auto args = server_args(options_, unix_dir_);
  if (under_wine()) {
    KIV_TRY(launch_detached(exe, args));
  } else {
    KIV_TRY(launch_child(exe, args));
  }
  running_ = true;
  if (auto greeted = wait_until_greeting(); !greeted) {
    kill();
    return greeted;
  }
  return {};
}

Result<> NatsServer::launch_child(const fs::path& exe, const std::vector<std::string>& args) {
  KIV_TRY_ASSIGN(auto child, platform::ChildProcess::start({exe, args}));
  child_.emplace(std::move(child));
  return {};
}

Result<> NatsServer::launch_detached(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> with_pid = args;
  with_pid.insert(with_pid.end(), {"-P", unix_dir_ + "/server.pid"});
  std::error_code ec;
  fs::remove(dir_ / "server.pid", ec);
  return start_linux_program(exe, with_pid);
}

Result<> NatsServer::wait_until_greeting() {
  const auto deadline = platform::mono_now() + kBound;
  bool greeted = false;
  while (platform::mono_now() < deadline) {
    if (child_) {
      if (auto code = child_->wait(0ms)) {
        child_.reset();
        running_ = false;
        return fail(Error::io("nats-server ended at start with exit code " + std::to_string(*code) +
                              ":\n" + log()));
      }
    }
    if (greets(options_.client_port)) {
      greeted = true;
      if (!under_wine()) return {};
      // The pid file is written before the port opens.
      const std::string pid = read_file(dir_ / "server.pid");
      detached_pid_ = static_cast<uint32_t>(std::strtoul(pid.c_str(), nullptr, 10));
      if (detached_pid_ != 0) return {};
    }
    std::this_thread::sleep_for(50ms);
  }
  if (greeted)
    return fail(Error::timed_out("nats-server greets clients on port " +
                                 std::to_string(options_.client_port) + " but wrote no pid to " +
                                 (dir_ / "server.pid").string() + ":\n" + log()));
  return fail(Error::timed_out("nats-server did not greet clients on port " +
                               std::to_string(options_.client_port) + ":\n" + log()));
}

// Sends `command` (stop: SIGKILL, quit: SIGINT) to the detached server
// through nats-server's own --signal.
void NatsServer::signal_detached(const std::string& command) {
  if (detached_pid_ == 0) return;
  auto exe = nats_server_executable();
  if (exe) {
    (void)start_linux_program(*exe, {"--signal", command + "=" + std::to_string(detached_pid_)});
  }
}

bool NatsServer::wait_until_closed() {
  const auto deadline = platform::mono_now() + kBound;
  while (!port_closed(options_.client_port)) {
    if (platform::mono_now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void NatsServer::stop() {
  if (!running_) return;
  if (child_) {
    if (!child_->interrupt() || !child_->wait(kBound)) child_->kill();
    (void)child_->wait(kBound);
    child_.reset();
  } else {
    signal_detached("quit");
    if (!wait_until_closed()) signal_detached("stop");
  }
  (void)wait_until_closed();
  running_ = false;
  detached_pid_ = 0;
}

void NatsServer::kill() {
  if (!running_) return;
  if (child_) {
    child_->kill();
    (void)child_->wait(kBound);
    child_.reset();
  } else {
    signal_detached("stop");
  }
  (void)wait_until_closed();
  running_ = false;
  detached_pid_ = 0;
}

Result<> NatsServer::restart() {
  kill();
  return launch();
}

std::string NatsServer::log() const { return read_file(dir_ / "server.log"); }

std::string NatsServer::url() const {
  return "nats://127.0.0.1:" + std::to_string(options_.client_port);
}

Result<NatsCluster> NatsCluster::start(const std::string& cluster_name) {
  constexpr std::size_t kNodes = 3;
  std::array<uint16_t, kNodes> cluster_ports{};
  for (auto& port : cluster_ports) {
    KIV_TRY_ASSIGN(port, free_loopback_port());
  }
  NatsCluster cluster;
  for (std::size_t i = 0; i < kNodes; ++i) {
    NatsServerOptions o;
    o.name = cluster_name + "-" + std::to_string(i + 1);
    o.cluster_name = cluster_name;
    o.cluster_port = cluster_ports[i];
    for (std::size_t j = 0; j < kNodes; ++j) {
      if (j != i) o.route_ports.push_back(cluster_ports[j]);
    }
    KIV_TRY_ASSIGN(auto node, NatsServer::start(std::move(o)));
    cluster.nodes_.push_back(std::move(node));
  }
  return cluster;
}

std::string NatsCluster::urls() const {
  std::string out;
  for (const auto& node : nodes_) {
    if (!node.running()) continue;
    if (!out.empty()) out += ",";
    out += node.url();
  }
  return out;
}

}  // namespace kiv::testing

/*
 * Runs the real processes behind the cross-site tests: a nats-server configured from a generated
 * file, and dorv commands that each get their site's own environment. SitesTest::SetUp starts the
 * broker first, because site() passes the broker's url to every Site it makes. A Site then starts
 * its bridge, listeners and single commands through the same start(), so they share one home, name
 * and broker. Readiness is found by polling with eventually(): a TCP connect for the broker, the
 * status text for a bridge and a marker file for a listener.
 */
#include "site_fixture.h"

#include <thread>

#include "bridge/nats_client.h"
#include "platform/env.h"
#include "platform/socket.h"

namespace kiv::testing {

namespace fs = std::filesystem;

// Looks only in these three folders, not on the PATH, and the first hit wins. The error_code
// overload makes a folder that cannot be examined count as a miss instead of throwing.
std::optional<fs::path> nats_server_program() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / "nats-server";
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

int free_port() {
  auto socket = platform::listen_loopback(1);
  if (!socket) return 0;
  auto address = platform::local_address(*socket);
  if (!address) return 0;
  return std::stoi(address->substr(address->rfind(':') + 1));
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep. A slow condition can overrun the limit, which is not checked
// while it runs.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The port is chosen once, here, so url() stays valid for sites across every stop() and start().
NatsServer::NatsServer(fs::path dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)), port_(free_port()) {
  fs::create_directories(dir_);
}

// Appends to config_, while set_config() replaces it, so set_config() has to come first when both
// are used. Either takes effect at the next start().
void NatsServer::set_cluster(int cluster_port, const std::vector<int>& route_ports) {
  std::string routes;
  for (int p : route_ports) routes += "nats://127.0.0.1:" + std::to_string(p) + "\n";
  config_ += "server_name: " + name_ +
             "\ncluster {\n name: kivtest\n listen: 127.0.0.1:" + std::to_string(cluster_port) +
             "\n routes: [\n" + routes + "]\n}\n";
}

bool NatsServer::start() {
  auto program = nats_server_program();
  if (!program) return false;
  const fs::path conf = dir_ / "server.conf";
  // The file is rewritten at each start from the current config_, while the store folder is left
  // alone, so streams outlive a restart.
  write_file(conf, "listen: 127.0.0.1:" + std::to_string(port_) + "\njetstream {\n store_dir: \"" +
                       (dir_ / "store").string() + "\"\n}\n" + config_);
  platform::ChildOptions options;
  options.exe = *program;
  options.args = {"-c", conf.string()};
  auto child = platform::ChildProcess::start(options);
  if (!child) return false;
  process_.emplace(std::move(*child));
  // The child is already held in process_ at this point, so stop() can still end it when this wait
  // fails.
  return eventually(
      [&] {
        auto address = platform::parse_socket_address("127.0.0.1:" + std::to_string(port_));
        return address && platform::connect_to(*address, 200ms).has_value();
      },
      10s);
}

// Waiting after the kill lets the old process go before a following start() binds the same port.
void NatsServer::stop() {
  if (!process_) return;
  process_->kill();
  (void)process_->wait(5s);
  process_.reset();
}

// work_ is built from the members home_ and name_, which are declared before it, and not from the
// moved-from parameters. A home of "T/laptop/kiv" gives "T/laptop/laptop-work".
Site::Site(fs::path home, std::string name, const std::string& url)
    : home_(std::move(home)),
      name_(std::move(name)),
      work_(home_.parent_path() / (name_ + "-work")) {
  fs::create_directories(home_);
  fs::create_directories(work_);
  env_["KIV_HOME"] = home_.string();
  env_["KIV_SITE"] = name_;
  env_["KIV_NATS_URL"] = url;
  // A nullopt entry removes the variable from the children, so a value set in the shell that runs
  // the tests does not reach the site.
  env_["KIV_NATS_CREDS"] = std::nullopt;
  env_["KIV_NATS_CA"] = std::nullopt;
  env_["KIV_TRACE"] = std::nullopt;
  env_["USERPROFILE"] = (home_.parent_path() / (name_ + "-profile")).string();
  env_["DORV_SESSION_ID"] = std::nullopt;
  env_["CLAUDE_CODE_SESSION_ID"] = std::nullopt;
}

void Site::set_env(const std::string& name, std::optional<std::string> value) {
  env_[name] = std::move(value);
}

// Inherited variables are copied only when env_ does not name them, then the entries of env_ that
// have a value are added. A nullopt entry is therefore left out by both loops.
std::vector<platform::EnvPair> Site::environment() const {
  std::vector<platform::EnvPair> out;
  for (auto& pair : platform::environment())
    if (!env_.contains(pair.name)) out.push_back(pair);
  for (const auto& [name, value] : env_)
    if (value) out.push_back({name, *value});
  return out;
}

platform::ChildProcess Site::start(const std::vector<std::string>& args) const {
  platform::ChildOptions options;
  options.exe = sibling_executable("dorv");
  options.args = args;
  options.env = environment();
  options.cwd = work_;
  auto child = platform::ChildProcess::start(options);
  if (!child) throw std::runtime_error("cannot start dorv: " + child.error().message);
  return std::move(*child);
}

Run Site::dorv(const std::vector<std::string>& args, std::chrono::milliseconds limit) const {
  auto child = start(args);
  Run run;
  // -1000 stands for a run that did not end within the limit, and such a child is killed before
  // its output is collected.
  run.code = child.wait(limit).value_or(-1000);
  if (run.code == -1000) child.kill();
  (void)child.wait(5s);
  // Reads lines until none comes for 100 ms, putting back each newline, then adds what is left
  // over, such as a last line without a newline.
  for (auto line = child.read_stdout_line(100ms); line; line = child.read_stdout_line(100ms))
    run.out += *line + "\n";
  run.out += child.stdout_so_far();
  for (auto line = child.read_stderr_line(100ms); line; line = child.read_stderr_line(100ms))
    run.err += *line + "\n";
  run.err += child.stderr_so_far();
  return run;
}

bool Site::wait_connected(std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        // Each look runs a whole dorv process. The text includes the scheme, so "not connected"
        // does not match.
        return dorv({"bridge", "--status"}).err.find("connected to nats://") != std::string::npos;
      },
      limit);
}

bool Site::start_bridge() {
  bridge_.emplace(start({"bridge"}));
  return wait_connected();
}

void Site::kill_bridge() {
  if (!bridge_) return;
  bridge_->kill();
  (void)bridge_->wait(5s);
  bridge_.reset();
}

// The reference stays valid while other agents are added, since map nodes do not move, and ends
// when stop_listener() erases the entry.
platform::ChildProcess& Site::listen(const std::string& agent) {
  // The runs send hundreds of messages from one sender: the delivery limits
  // would hold most of them, which is not what these tests count.
  auto [it, added] =
      listeners_.emplace(agent, start({"poll", agent, "listen", "--poll-interval", "100",
                                       "--flood-limit", "0", "--loop-limit", "0"}));
  auto& child = it->second;
  const fs::path idle = home_ / "dorvery" / agent / ".idle-ready";
  EXPECT_TRUE(eventually([&] { return fs::exists(idle); }, 15s)) << agent << " did not start";
  return child;
}

std::optional<platform::ChildProcess> Site::stop_listener(const std::string& agent) {
  auto found = listeners_.find(agent);
  if (found == listeners_.end()) return std::nullopt;
  // Moved out before the erase, which would otherwise destroy the process whose output the caller
  // wants to read.
  platform::ChildProcess ended = std::move(found->second);
  listeners_.erase(found);
  if (ended.interrupt()) {
    EXPECT_TRUE(ended.wait(15s).has_value()) << agent << " did not end";
  }
  return ended;
}

void SitesTest::SetUp() {
  if (!bridge::NatsLink::available()) GTEST_SKIP() << "this build has no NATS client";
  if (!nats_server_program()) GTEST_SKIP() << "no nats-server on this machine";
  server_ = std::make_unique<NatsServer>(dir() / "nats", "n1");
  ASSERT_TRUE(server_->start()) << "nats-server did not start";
}

void TwoSitesTest::SetUp() {
  SitesTest::SetUp();
  // A skip or fatal failure in the base SetUp returns only from that function. Without this check
  // site() would go on to use a server_ that may be null.
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(site("laptop").start_bridge());
  ASSERT_TRUE(site("buildbox").start_bridge());
}

Site& SitesTest::site(const std::string& name) {
  auto& slot = sites_[name];
  if (!slot) slot = std::make_unique<Site>(dir() / name / "kiv", name, server_->url());
  return *slot;
}

}  // namespace kiv::testing

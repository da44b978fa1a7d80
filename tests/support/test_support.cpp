/*
 * Gives each test its own directory tree and undoes its environment changes afterwards. The
 * fixture helpers derive every path from one temporary root and create the dorvery or pulse folder
 * on the way, so callers need no setup order of their own. Cleanup rests on destructors, which run
 * even when an assertion ends a test early.
 */
#include "test_support.h"

#include <fstream>
#include <sstream>

#include "common/dorvery.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace kiv::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static int counter = 0;
  // If the clock gives nothing, the process id and counter still separate directories of
  // concurrent processes and of one process.
  auto nanos = platform::wall_nanos().value_or(0);
  path_ = fs::temp_directory_path() /
          ("kiv-test-" + std::to_string(platform::current_pid()) + "-" +
           platform::u128_to_string(nanos) + "-" + std::to_string(++counter));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value is kept: setting A to B, then C, still restores A.
  for (const auto& entry : saved_)
    if (entry.first == name) return;
  saved_.emplace_back(name, platform::get_env(name));
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ASSERT_TRUE(platform::set_env(name, value)) << name;
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  platform::unset_env(name);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      platform::set_env(it->first, *it->second);
    else
      platform::unset_env(it->first);
  }
}

fs::path TempHomeValueTest::dorvery() const { return make_dorvery_dir(kiv_home()); }

Home TempHomeValueTest::dorvery_home() const {
  make_dorvery_dir(kiv_home());
  return kiv_home();
}

fs::path TempHomeValueTest::perch(std::string_view agent_id) const {
  return perch_dir(dorvery_home(), agent_id);
}

fs::path TempHomeValueTest::pulse_file(std::string_view agent_id) const {
  make_pulse_dir(kiv_home());
  return pulse_file_path(kiv_home(), agent_id);
}

std::expected<ListenerSocket, std::string> TempHomeValueTest::bind_agent(
    std::string_view agent_id, std::chrono::milliseconds poll_interval) const {
  return bind_listener_socket(agent_id, poll_interval, dorvery_home(), info_path(perch(agent_id)));
}

TempHomeTest::TempHomeTest() {
  // root_ belongs to the base class, so it exists before env_ and outlives it; the variable is
  // restored before the directory goes.
  env_.set("KIV_HOME", platform::path_to_utf8_lossy(root_.path() / "kiv"));
}

fs::path sibling_executable(const std::string& name) {
  auto self = platform::executable_path();
  fs::path dir = self ? self->parent_path() : fs::current_path();
  return dir / (name + platform::executable_suffix());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // An empty file sets failbit on out, yet str() still returns empty text.
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out.good()) << path;
  out << content;
}

bool under_wine() { return platform::running_under_wine(); }

}  // namespace kiv::testing

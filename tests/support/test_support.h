// Shared pieces of the test binaries: a temporary home per test, saved and
// restored environment variables, and the paths of the sibling executables.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/home_paths.h"
#include "common/listener_socket.h"
#include "common/message.h"

namespace kiv::testing {

// A fresh directory below the system's temporary directory, removed on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets environment variables for the life of the object and restores their
// earlier values (or their absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes `dir` the current directory for the life of the object.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCurrentDir() { std::filesystem::current_path(old_); }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path old_;
};

// Fixture: a fresh temporary home for each test, handed to the code under
// test as a value; no environment variable names it, so two such homes can
// live in one process.
class TempHomeValueTest : public ::testing::Test {
 protected:
  TempDir root_;
  std::filesystem::path home() const { return root_.path() / "kiv"; }
  Home kiv_home() const { return Home{home()}; }
  // The home's dorvery folder, made as an entry point makes it.
  std::filesystem::path dorvery() const;
  // The home, with its dorvery folder made as an entry point makes it: what
  // the spool, the registry and the sender take.
  Home dorvery_home() const;
  // The agent's perch in dorvery() (the perch itself is not made).
  std::filesystem::path perch(std::string_view agent_id) const;
  // The agent's pulse file, its pulse folder made as an entry point makes it.
  std::filesystem::path pulse_file(std::string_view agent_id) const;
  // bind_listener_socket for the agent in this home.
  [[nodiscard]] std::expected<ListenerSocket, std::string> bind_agent(
      std::string_view agent_id,
      std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500)) const;
};

// Fixture: the same, with KIV_HOME pointing at the home, for code that
// resolves the home from the environment (the commands, the hooks, child
// processes) and for the tests of that resolution.
class TempHomeTest : public TempHomeValueTest {
 protected:
  TempHomeTest();
  ScopedEnv env_;
};

// Path of an executable built beside the running test binary, such as
// sibling_executable("dorv") (".exe" is added on Windows).
std::filesystem::path sibling_executable(const std::string& name);

// Reads a whole file as bytes; the empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes a whole file; fails the test when it cannot.
void write_file(const std::filesystem::path& path, const std::string& content);

// Whether this test binary runs under wine.
bool under_wine();

}  // namespace kiv::testing

namespace kiv {

// Shows a message in test failures, its bytes escaped.
inline void PrintTo(const Message& message, std::ostream* out) {
  *out << "{from_id: " << ::testing::PrintToString(message.from_id)
       << ", body: " << ::testing::PrintToString(message.body) << "}";
}

}  // namespace kiv

// Shared pieces of the test binaries: a temporary home per test, saved and
// restored environment variables, and the paths of the sibling executables.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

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

// Fixture: KIV_HOME points at a fresh temporary directory for each test.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHomeTest();
  TempDir root_;
  ScopedEnv env_;
  std::filesystem::path home() const { return root_.path() / "kiv"; }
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

// A child program for the platform tests. It runs its arguments as a list of
// commands, in order:
//   print TEXT     writes TEXT and a line feed to standard output
//   stderr TEXT    writes TEXT and a line feed to standard error
//   partial TEXT   writes TEXT to standard output without a line feed
//   args           writes "arg:" and each remaining argument as lines, then ends
//   env            writes each environment entry as "env:NAME=VALUE"
//   env-to FILE    writes the same lines into FILE
//   cwd-to FILE    writes the current directory into FILE
//   echo           copies standard input to standard output line by line
//   lock FILE      takes the file lock, prints "locked", holds it until end of input
//   sleep MS       sleeps
//   trim THREADS   releases free memory from THREADS threads at once, the
//                  process's first such release (run it before anything else)
//   exit CODE      ends with CODE
// A failed write to standard output or error ends it with code 9.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace platform = kiv::platform;

namespace {

void out(const std::string& text) {
  if (!platform::write_stdout(text)) platform::exit_process(9);
}

void err(const std::string& text) {
  if (!platform::write_stderr(text)) platform::exit_process(9);
}

std::string environment_lines() {
  std::string lines;
  for (const auto& pair : platform::environment())
    lines += "env:" + pair.name + "=" + pair.value + "\n";
  return lines;
}

void write_text_file(const std::string& file, const std::string& text) {
  std::ofstream stream(platform::path_from_utf8(file), std::ios::binary);
  stream << text;
}

// Reads standard input until its end; each line goes to `on_line`.
template <typename OnLine>
void read_input(OnLine on_line) {
  std::string line;
  while (std::getline(std::cin, line)) on_line(line);
}

void hold_lock(const std::string& file) {
  auto lock = platform::FileLock::acquire(platform::path_from_utf8(file));
  if (!lock) platform::exit_process(8);
  out("locked\n");
  read_input([](const std::string&) {});
}

void release_from_threads_at_once(int count) {
  std::latch start(count);
  std::vector<std::thread> threads;
  for (int n = 0; n < count; ++n)
    threads.emplace_back([&start] {
      start.arrive_and_wait();
      platform::release_free_memory();
    });
  for (auto& thread : threads) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_broken_pipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& command = args[i];
    bool has_value = i + 1 < args.size();
    if (command == "args") {
      for (size_t j = i + 1; j < args.size(); ++j) out("arg:" + args[j] + "\n");
      return 0;
    }
    if (command == "env") {
      out(environment_lines());
    } else if (command == "echo") {
      read_input([](const std::string& line) { out(line + "\n"); });
    } else if (!has_value) {
      err("missing value after " + command + "\n");
      return 2;
    } else if (command == "print") {
      out(args[++i] + "\n");
    } else if (command == "stderr") {
      err(args[++i] + "\n");
    } else if (command == "partial") {
      out(args[++i]);
    } else if (command == "env-to") {
      write_text_file(args[++i], environment_lines());
    } else if (command == "cwd-to") {
      write_text_file(args[++i], platform::path_to_utf8_lossy(std::filesystem::current_path()));
    } else if (command == "lock") {
      hold_lock(args[++i]);
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[++i])));
    } else if (command == "trim") {
      release_from_threads_at_once(std::stoi(args[++i]));
    } else if (command == "exit") {
      return std::stoi(args[++i]);
    } else {
      err("unknown command " + command + "\n");
      return 2;
    }
  }
  return 0;
}

// Test child for the Claude ancestor walk.
//
//   kiv_render_ancestor report             prints "ANCESTOR PARENT": the result
//                                          of find_claude_ancestor ("none" when
//                                          absent) and this process's parent
//                                          pid in the snapshot ("none" too)
//   kiv_render_ancestor spawn EXE ARGS...  runs EXE ARGS... as a child, waits,
//                                          and exits with its exit code
//
// A test copies this program under a "claude" name and chains "spawn" levels,
// so the reporting process has a Claude-named grandparent.
#include <cstdio>
#include <string>
#include <vector>

#include "common/claude_ancestor.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace {

std::string pid_text(std::optional<uint32_t> pid) { return pid ? std::to_string(*pid) : "none"; }

int report() {
  auto ancestor = kiv::find_claude_ancestor();
  std::optional<uint32_t> parent;
  if (auto snapshot = kiv::platform::process_snapshot()) {
    auto self = snapshot->find(kiv::platform::current_pid());
    if (self != snapshot->end()) parent = self->second.parent_pid;
  }
  std::printf("%s %s\n", pid_text(ancestor).c_str(), pid_text(parent).c_str());
  return 0;
}

int spawn(const std::vector<std::string>& args) {
  auto exe = kiv::platform::path_from_utf8(args[0]);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto code = kiv::platform::spawn_and_wait(exe, rest, {});
  if (!code) {
    std::fprintf(stderr, "spawn failed: %s\n", code.error().c_str());
    return 125;
  }
  return *code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "report") return report();
  if (args.size() >= 2 && args[0] == "spawn") return spawn({args.begin() + 1, args.end()});
  std::fprintf(stderr, "usage: kiv_render_ancestor report | spawn EXE ARGS...\n");
  return 2;
}

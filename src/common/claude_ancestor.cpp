// Finding the Claude Code process that a listener serves, by walking up the
// parent chain of a process snapshot.
#include "common/claude_ancestor.h"

#include <set>

namespace kiv {

namespace {

constexpr int kMaxSteps = 10;
constexpr std::string_view kClaudePrefix = "claude";

// Whether the lower-cased image name begins with "claude". Folding ASCII
// letters alone gives the same answer as full Unicode lower-casing here: the
// only non-ASCII characters whose lower case is ASCII are U+0130 ("i") and
// U+212A ("k"), and neither letter occurs in the prefix.
bool starts_with_claude(std::string_view image_name) {
  if (image_name.size() < kClaudePrefix.size()) return false;
  for (size_t i = 0; i < kClaudePrefix.size(); ++i) {
    char c = image_name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kClaudePrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> find_claude_ancestor_in(
    const std::map<uint32_t, platform::ProcessEntry>& snapshot, uint32_t self) {
  std::optional<uint32_t> direct_parent;
  std::set<uint32_t> visited;
  uint32_t current = self;
  for (int step = 0; step < kMaxSteps; ++step) {
    if (!visited.insert(current).second) break;
    auto entry = snapshot.find(current);
    if (entry == snapshot.end()) break;
    uint32_t parent = entry->second.parent_pid;
    if (parent == 0) break;
    if (!direct_parent) direct_parent = parent;
    auto parent_entry = snapshot.find(parent);
    if (parent_entry != snapshot.end() && starts_with_claude(parent_entry->second.image_name))
      return parent;
    current = parent;
  }
  return direct_parent;
}

std::optional<uint32_t> find_claude_ancestor() {
  auto snapshot = platform::process_snapshot(std::string(kClaudePrefix));
  if (!snapshot) return std::nullopt;
  return find_claude_ancestor_in(*snapshot, platform::current_pid());
}

}  // namespace kiv

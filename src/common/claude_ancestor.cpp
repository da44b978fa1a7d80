// Finding the Claude Code process that a listener serves, by walking up its
// parent chain one process at a time.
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

// The walk up from `self`, each process asked of `find` (uint32_t ->
// optional<ProcessEntry>).
template <typename Find>
std::optional<uint32_t> walk_to_claude(Find&& find, uint32_t self) {
  std::optional<uint32_t> direct_parent;
  std::set<uint32_t> visited;
  uint32_t current = self;
  auto entry = find(current);
  for (int step = 0; step < kMaxSteps; ++step) {
    if (!visited.insert(current).second) break;
    if (!entry) break;
    uint32_t parent = entry->parent_pid;
    if (parent == 0) break;
    if (!direct_parent) direct_parent = parent;
    auto parent_entry = find(parent);
    if (parent_entry && starts_with_claude(parent_entry->image_name)) return parent;
    current = parent;
    entry = std::move(parent_entry);
  }
  return direct_parent;
}

}  // namespace

std::optional<uint32_t> find_claude_ancestor_in(
    const std::map<uint32_t, platform::ProcessEntry>& snapshot, uint32_t self) {
  return walk_to_claude(
      [&snapshot](uint32_t pid) -> std::optional<platform::ProcessEntry> {
        auto found = snapshot.find(pid);
        if (found == snapshot.end()) return std::nullopt;
        return found->second;
      },
      self);
}

std::optional<uint32_t> find_claude_ancestor() {
  // Only the chain above this process is read, never the whole table.
  platform::ProcessLookup lookup{std::string(kClaudePrefix)};
  return walk_to_claude([&lookup](uint32_t pid) { return lookup.find(pid); },
                        platform::current_pid());
}

}  // namespace kiv

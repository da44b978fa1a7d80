// Which process a listener serves: the Claude Code process above it.
//
// Reads the entries of the processes above this one; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "platform/process.h"

namespace kiv {

// The nearest of up to ten ancestors whose image name starts with "claude"
// (any letter case), else the direct parent, else nullopt.
std::optional<uint32_t> find_claude_ancestor();
// The same walk over a given snapshot, starting at `self`.
std::optional<uint32_t> find_claude_ancestor_in(
    const std::map<uint32_t, platform::ProcessEntry>& snapshot, uint32_t self);

}  // namespace kiv

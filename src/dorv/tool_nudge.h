// The nudge between tool calls: `dorv hook tool` (Claude Code's PostToolUse
// hook) tells a busy agent that messages wait for it that it was not told of,
// so that it can read them at once with "dorv inbox <id> --take" instead of
// at the end of its turn. The listener's hold is not touched: what the agent
// does not take is delivered as before.
//
// Each message is announced once: the perch's ".nudged" file keeps the
// highest row id told and the spool files' sizes and times at the last look,
// under the lock file ".nudged.lock". While those files have not moved (and
// their times are old enough to show every write), the hook opens no
// database. Texts in the nudge are escaped as EVENT bodies are (event_text.h)
// and bounded. Thread-safe between processes through the lock; pure apart
// from the files named.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool_inbox.h"

namespace kiv::dorv {

// Bounds of a nudge: messages listed, code points of a first line and of an
// urgent message's whole text.
inline constexpr std::size_t kNudgeListed = 5;
inline constexpr std::size_t kNudgeLineLength = 120;
inline constexpr std::size_t kNudgeUrgentLength = 4000;

// Whether the environment leaves the nudge on: KIV_NUDGE set to "0" or "off"
// turns it off.
bool nudge_enabled();

// The context for agent `agent_id` about `fresh`, the messages it was not
// told of (oldest first; not empty): how many, from whom, the first line of
// each (an urgent one's whole text), and the command that reads them.
std::string nudge_text(std::string_view agent_id, const std::vector<InboxRow>& fresh);

// The nudge for `agent_id` below `home`: its text when messages wait that were
// not announced (they count as announced from now on), empty otherwise and on
// every failure. `looked_at` is the file clock's now, for telling whether a
// stamp can hide a later write.
std::string take_nudge(const Home& home, std::string_view agent_id,
                       std::filesystem::file_time_type looked_at);

}  // namespace kiv::dorv

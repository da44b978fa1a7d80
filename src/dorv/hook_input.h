// The JSON object that Claude Code gives a hook on standard input, as far as
// the kiv hooks need it: a few top-level text members.
//
// A hook's input is at most a few hundred KiB (a prompt, the last assistant
// message); reading stops after kMaxHookInputBytes, and the members are taken
// from what came before the cut, in the order Claude Code writes them (the
// session id first). What lies past the cut is not read. Thread-safe, pure.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::dorv {

inline constexpr std::size_t kMaxHookInputBytes = std::size_t{512} * 1024;

struct HookInput {
  std::string session_id;       // never empty
  std::string source;           // SessionStart: "startup", "clear", "compact", "resume"
  std::string reason;           // SessionEnd: "clear", "prompt_input_exit", "other", ...
  std::string transcript_path;  // the session's transcript (JSON lines)
};

// The members of `input` when it is a JSON object (or, when `cut`, begins
// one) whose "session_id" is a non-empty text; nullopt otherwise (malformed
// or not an object). Values nested below the top level are skipped whatever
// their depth; a member written twice keeps its first value.
std::optional<HookInput> parse_hook_input(std::string_view input, bool cut = false);

// parse_hook_input of at most kMaxHookInputBytes of `in`, cut when more
// follows; the rest is left unread.
std::optional<HookInput> read_hook_input(std::istream& in);

}  // namespace kiv::dorv

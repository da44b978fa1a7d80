// The mark of an urgent message: "dorv send --urgent" begins the body with
// it, and the nudge between tool calls (tool_nudge.h) hands such a message's
// whole text to the model instead of its first line.
//
// The mark is plain text at the body's start, so neither the wire nor the
// spool changes: a listener that does not know it delivers the message as
// any other, and the agent reads "[urgent] " before the text. Pure; thread-
// safe.
#pragma once

#include <string>
#include <string_view>

namespace kiv::dorv {

inline constexpr std::string_view kUrgentMark = "[urgent] ";

inline bool is_urgent(std::string_view body) { return body.starts_with(kUrgentMark); }

// `body` marked urgent; one already marked is left as it is.
inline std::string mark_urgent(std::string_view body) {
  return is_urgent(body) ? std::string(body) : std::string(kUrgentMark) + std::string(body);
}

}  // namespace kiv::dorv

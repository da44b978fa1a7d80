// The EVENT blocks through which messages, fired alarms and forwarded files
// reach the agent on standard output, and the text operations they need.
//
// Pure text functions; thread-safe. Writing them is event_print.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/message.h"

namespace kiv::dorv {

// & < > " become &amp; &lt; &gt; &quot; (ampersand first).
std::string escape_attr(std::string_view text);
// escape_attr, then every line feed becomes <br>.
std::string escape_body(std::string_view text);
// Begins with "<EVENT " and ends with "</EVENT>".
bool is_event_block(std::string_view text);
// The file drop block, no line feed.
std::string file_drop_event(std::string_view kind, std::string_view path,
                            std::string_view sender_id);

// The block print_event writes for `message`, with its line feed: the body
// as it stands when it is a one-line block already, an alarm block for a
// TIMED PULSE notice from the agent itself, else a message block. A sender id
// or body that is not valid UTF-8 is rendered with U+FFFD for every
// ill-formed sequence.
std::string render_event(std::string_view own_agent_id, const Message& message);

}  // namespace kiv::dorv

// Aligned plain-text tables for the listing commands (agents, inbox, alarms),
// and the one rule that makes any text safe to show in them: what a table
// prints can move no cursor, change no colour and start no terminal control
// sequence, whatever a folder name, a sender id or a message holds.
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::dorv {

// `text` as a terminal can show it unchanged: every ill-formed UTF-8 sequence
// becomes U+FFFD, and every control character (C0 U+0000 to U+001F, DEL
// U+007F, C1 U+0080 to U+009F, among them the one-character CSI U+009B)
// becomes its visible escape, a backslash, "u" and four lower-case hex digits
// ("\u001b" for ESC). Everything else is kept as it is; applying it twice
// changes nothing more.
std::string terminal_text(std::string_view text);

// A header line and one line per row, columns separated by two spaces and
// padded to the widest cell (counted in code points); the last column is not
// padded. Every cell is shown as terminal_text gives it. Every line ends with
// "\n".
std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

// The first line of `text` (up to a line feed or carriage return) as
// terminal_text shows it, cut to at most `limit` code points with "..." when
// longer; a cut never splits a code point or an escape.
std::string first_line(std::string_view text, std::size_t limit);

}  // namespace kiv::dorv

// Aligned plain-text tables for the listing commands (agents, inbox, alarms).
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::dorv {

// A header line and one line per row, columns separated by two spaces and
// padded to the widest cell (counted in code points); the last column is not
// padded. Every line ends with "\n".
std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

// The first line of `text` (up to a line feed or carriage return), cut to at
// most `limit` code points with "..." when longer; control characters become
// spaces, so the text cannot break the table.
std::string first_line(std::string_view text, std::size_t limit);

}  // namespace kiv::dorv

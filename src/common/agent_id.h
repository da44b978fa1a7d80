// The check of agent ids received from outside.
//
// An agent id is used verbatim as a path component (its perch, its pulse file)
// so an id that could name a file elsewhere is refused before anything is
// touched: empty, "." or "..", or holding "/", "\", ":", a control character
// (below U+0020, or U+007F) or NUL. A comma is refused as well: it separates
// the recipients of one message. So is an id too long for the longest file
// name derived from it ("<id>.json.lock" beside the pulse file) to fit within
// 255 bytes, the file name limit of common file systems (kMaxAgentIdBytes).
// Every id the system makes itself passes.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace kiv {

// The longest file name derived from an id is "<id>.json.lock" (the pulse
// file, its temporary "<id>.json.tmp" and the perch "<id>" are shorter).
inline constexpr std::size_t kFileNameLimit = 255;
inline constexpr std::size_t kMaxAgentIdBytes =
    kFileNameLimit - std::string_view(".json.lock").size();

// Nothing for a valid id; otherwise ErrorKind::invalid_argument with a text
// that names the id and the reason.
Result<> check_agent_id(std::string_view id);

}  // namespace kiv

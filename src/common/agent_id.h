// The check of agent ids received from outside.
//
// An agent id is used verbatim as a path component (its perch, its pulse file)
// so an id that could name a file elsewhere is refused before anything is
// touched: empty, "." or "..", or holding "/", "\", ":", a control character
// (below U+0020, or U+007F) or NUL. A comma is refused as well: it separates
// the recipients of one message. So is an id too long for the longest file
// name derived from it ("<id>.json.lock" beside the pulse file) to fit within
// 255 bytes, the file name limit of common file systems (kMaxAgentIdBytes).
// Nor may an id start with "-", which reads as an option. Every id the system
// makes itself passes.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace kiv {

// The longest file name derived from an id is "<id>.json.lock" (the pulse
// file, its temporary "<id>.json.tmp" and the perch "<id>" are shorter).
inline constexpr std::size_t kFileNameLimit = 255;
inline constexpr std::size_t kMaxAgentIdBytes =
    kFileNameLimit - std::string_view(".json.lock").size();

// Room kept below the id limit for the "-N" that tells sessions of one
// project apart.
inline constexpr std::size_t kMaxDerivedIdBytes = kMaxAgentIdBytes - 8;

// Nothing for a valid id; otherwise ErrorKind::invalid_argument with a text
// that names the id and the reason.
[[nodiscard]] Result<> check_agent_id(std::string_view id);

// A valid id made from a name (a project's folder or repository): letters,
// digits, "-", "_" and "." are kept, ASCII letters lower-cased, every other
// character (white space, punctuation, symbols, controls, an ill-formed
// byte) becomes "-"; leading "-" and "." and trailing "." are dropped and the
// id is cut to kMaxDerivedIdBytes on a character boundary. A name that
// leaves nothing (or a device name) gives "agent". So an id made from a name
// never reads as an option and is safe in a shell word.
std::string agent_id_from_name(std::string_view name);

// check_agent_id, and then the form agent_id_from_name makes (upper-case
// letters allowed): the check of an id a user chooses for a session
// (KIV_AGENT).
[[nodiscard]] Result<> check_chosen_agent_id(std::string_view id);

}  // namespace kiv

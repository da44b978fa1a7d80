// The check of agent ids received from outside.
//
// An agent id is used verbatim as a path component (its perch, its pulse file)
// so an id that could name a file elsewhere is refused before anything is
// touched: empty, "." or "..", or holding "/", "\", ":", a control character
// (below U+0020, or U+007F) or NUL. Every id the system makes itself passes.
#pragma once

#include <string_view>

#include "common/error.h"

namespace kiv {

// Nothing for a valid id; otherwise ErrorKind::invalid_argument with a text
// that names the id and the reason.
Result<> check_agent_id(std::string_view id);

}  // namespace kiv

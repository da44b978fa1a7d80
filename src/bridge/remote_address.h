// Recipients of a message: a local agent's plain id, or "<id>@<site>" for an
// agent of another site. The last "@" separates them (a site id holds none).
// Thread-safe; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::bridge {

struct Address {
  std::string id;
  std::optional<std::string> site;  // nullopt for a local agent
  std::string text() const { return site ? id + "@" + *site : id; }
};

// ErrorKind::invalid_argument for an "@" with no id before it or no site
// after it, an invalid agent id or an invalid site id.
[[nodiscard]] Result<Address> parse_address(std::string_view text);

}  // namespace kiv::bridge

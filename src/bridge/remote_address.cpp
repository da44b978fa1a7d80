/*
 * Turns a recipient's text into an agent id and an optional site, and refuses it unless each part
 * passes its own check.
 */
#include "bridge/remote_address.h"

#include "bridge/site_config.h"
#include "common/agent_id.h"

namespace kiv::bridge {

Result<Address> parse_address(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) {
    KIV_TRY(check_agent_id(text));
    return Address{std::string(text), std::nullopt};
  }
  const std::string quoted = "\"" + std::string(text) + "\"";
  Address address{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
  // Tested before the id checks, so that the error can quote the whole address and name the
  // missing side.
  if (address.id.empty())
    return fail(Error::invalid_argument("no agent id before the \"@\" in " + quoted));
  if (address.site->empty())
    return fail(Error::invalid_argument("no site after the \"@\" in " + quoted));
  KIV_TRY(check_agent_id(address.id));
  KIV_TRY(check_site_id(*address.site));
  return address;
}

}  // namespace kiv::bridge

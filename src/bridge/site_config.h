// Where this site's broker is and what the site is called: KIV_SITE,
// KIV_NATS_URL, KIV_NATS_CREDS and KIV_NATS_CA, or "site", "url", "creds"
// and "ca" in home/sites.json, so that Claude Code sessions find them
// without environment variables. Each variable that is set wins over the
// file's field.
//
// Nothing here is read unless a caller asks: a local send or a listener's
// turn never does. Thread-safe; no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/home_paths.h"

namespace kiv::bridge {

struct SiteConfig {
  std::string site;               // a valid agent id without "@"
  std::vector<std::string> urls;  // nats://… or tls://…, in the given order
  std::optional<std::filesystem::path> creds;
  std::optional<std::filesystem::path> ca;
};

// What the configuration is made from, as read.
struct ConfigInputs {
  std::optional<std::string> env_site, env_url, env_creds, env_ca;
  std::optional<std::string> file_text;  // home/sites.json, when it exists
  std::optional<std::string> host;       // the machine's host name
};

std::filesystem::path sites_file_path(const Home& home);

// Nothing for a valid site id (check_agent_id, and no "@", which separates
// an agent from its site); ErrorKind::invalid_argument naming it otherwise.
[[nodiscard]] Result<> check_site_id(std::string_view site);

// The configuration, or nullopt when no broker URL is given anywhere (the
// site then works alone, as always). ErrorKind::invalid_argument for a
// malformed sites.json, a URL that is not nats:// or tls://, or a site id
// that is not valid; the default site is the host name made into an id.
[[nodiscard]] Result<std::optional<SiteConfig>> site_config_from(const ConfigInputs& in);

// site_config_from with the environment, home/sites.json and the host name.
[[nodiscard]] Result<std::optional<SiteConfig>> load_site_config(const Home& home);

// "nats://a:4222,nats://b:4222" as one text, for status lines.
std::string urls_text(const SiteConfig& config);

}  // namespace kiv::bridge

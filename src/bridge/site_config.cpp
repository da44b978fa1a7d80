/*
 * Works out the site's name and its broker settings from environment variables and sites.json, a
 * variable winning over the file's field. load_site_config gathers the raw inputs and
 * site_config_from decides on them without touching the environment or the disk. Without a broker
 * URL the result is an empty optional, not an error.
 */
#include "bridge/site_config.h"

#include <nlohmann/json.hpp>

#include "common/agent_id.h"
#include "common/file_util.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/site_host.h"

namespace kiv::bridge {

namespace fs = std::filesystem;

namespace {

struct FileFields {
  std::optional<std::string> site, url, creds, ca;
};

[[nodiscard]] Result<FileFields> read_fields(const std::string& text) {
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value and is
  // reported like any other wrong file.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return fail(Error::invalid_argument("sites.json is not a JSON object"));
  FileFields fields;
  for (auto [name, slot] : {std::pair{"site", &fields.site}, std::pair{"url", &fields.url},
                            std::pair{"creds", &fields.creds}, std::pair{"ca", &fields.ca}}) {
    auto it = json.find(name);
    // A null field counts as absent, and names other than these four are ignored.
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string())
      return fail(
          Error::invalid_argument(std::string("sites.json: \"") + name + "\" is not a string"));
    *slot = it->get<std::string>();
  }
  return fields;
}

std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

[[nodiscard]] Result<std::vector<std::string>> split_urls(const std::string& list) {
  std::vector<std::string> urls;
  std::size_t start = 0;
  for (;;) {
    auto comma = list.find(',', start);
    auto url = trimmed(list.substr(start, comma == std::string::npos ? comma : comma - start));
    if (!url.starts_with("nats://") && !url.starts_with("tls://"))
      return fail(
          Error::invalid_argument("the broker URL \"" + url + "\" is not a nats:// or tls:// URL"));
    urls.push_back(url);
    if (comma == std::string::npos) return urls;
    start = comma + 1;
  }
}

// The variable when set and not empty, else the file's field.
std::optional<std::string> pick(const std::optional<std::string>& env,
                                const std::optional<std::string>& file) {
  if (env && !env->empty()) return env;
  if (file && !file->empty()) return file;
  return std::nullopt;
}

std::optional<std::string> env_value(const char* name) { return platform::get_env(name); }

}  // namespace

fs::path sites_file_path(const Home& home) { return home.dir / "sites.json"; }

Result<> check_site_id(std::string_view site) {
  // Needs its own test because agent ids may contain "@". A site id with one would make the split
  // at the last "@" cut in the wrong place.
  if (site.find('@') != std::string_view::npos)
    return fail(Error::invalid_argument("the site id \"" + std::string(site) +
                                        "\" holds \"@\", which separates an agent from its site"));
  if (auto valid = check_agent_id(site); !valid)
    return fail(Error::invalid_argument("the site id is not valid: " + valid.error().message));
  return {};
}

Result<std::optional<SiteConfig>> site_config_from(const ConfigInputs& in) {
  FileFields file;
  if (in.file_text) {
    KIV_TRY_ASSIGN(file, read_fields(*in.file_text));
  }
  auto url = pick(in.env_url, file.url);
  // The URL is what switches the bridge on: without it the remaining fields are not even checked.
  if (!url) return std::optional<SiteConfig>{};
  SiteConfig config;
  KIV_TRY_ASSIGN(config.urls, split_urls(*url));
  auto site = pick(in.env_site, file.site);
  // Only the host's name is converted into an id; a configured site is taken literally. Both then
  // have to pass the same check.
  config.site = site ? *site : agent_id_from_name(in.host.value_or("localhost"));
  KIV_TRY(check_site_id(config.site));
  if (auto creds = pick(in.env_creds, file.creds)) config.creds = platform::path_from_utf8(*creds);
  if (auto ca = pick(in.env_ca, file.ca)) config.ca = platform::path_from_utf8(*ca);
  return std::optional<SiteConfig>(std::move(config));
}

Result<std::optional<SiteConfig>> load_site_config(const Home& home) {
  ConfigInputs in{env_value("KIV_SITE"),
                  env_value("KIV_NATS_URL"),
                  env_value("KIV_NATS_CREDS"),
                  env_value("KIV_NATS_CA"),
                  std::nullopt,
                  std::nullopt};
  const fs::path file = sites_file_path(home);
  // A missing file is fine, as the variables may say everything. One that exists but cannot be
  // read is an error, so its settings are not silently ignored.
  if (entry_exists(file)) {
    in.file_text = read_whole_file(file);
    if (!in.file_text) return fail(Error::invalid_argument("cannot read sites.json"));
  }
  in.host = platform::host_name();
  return site_config_from(in);
}

// Joins the URLs with commas and no spaces, a form that split_urls accepts again.
std::string urls_text(const SiteConfig& config) {
  std::string text;
  for (const auto& url : config.urls) text += (text.empty() ? "" : ",") + url;
  return text;
}

}  // namespace kiv::bridge

/*
 * Hands every input to site_config_from in a ConfigInputs built by the test, so a case depends on
 * the fields it sets. The answer has two layers: the Result tells whether the input was
 * acceptable, and the optional inside it whether a broker is configured. Tests therefore check
 * both before they read the SiteConfig.
 */
#include "bridge/site_config.h"

#include <gtest/gtest.h>

namespace kiv::bridge {
namespace {

// A site and credentials without a URL are a success holding nullopt, not an error.
TEST(SiteConfig, NothingConfiguredWithoutAUrl) {
  ConfigInputs in;
  in.env_site = "laptop";
  in.file_text = R"({"site":"x","creds":"/c"})";
  auto config = site_config_from(in);
  ASSERT_TRUE(config);
  EXPECT_FALSE(*config);
}

TEST(SiteConfig, TheEnvironmentWinsOverTheFile) {
  ConfigInputs in;
  in.file_text =
      R"({"site":"filesite","url":"nats://f:4222","creds":"/file.creds","ca":"/ca.pem"})";
  // The blank after the comma belongs to neither URL, and the list keeps its order.
  in.env_url = "tls://a:4222, nats://b:4222";
  in.env_creds = "/env.creds";
  in.env_site = "";  // set but empty: the file's
  auto config = site_config_from(in);
  ASSERT_TRUE(config && *config);
  const auto& c = **config;
  EXPECT_EQ(c.site, "filesite");
  EXPECT_EQ(c.urls, (std::vector<std::string>{"tls://a:4222", "nats://b:4222"}));
  EXPECT_EQ(c.creds, std::filesystem::path("/env.creds"));
  EXPECT_EQ(c.ca, std::filesystem::path("/ca.pem"));
}

TEST(SiteConfig, TheDefaultSiteIsTheHostName) {
  ConfigInputs in;
  in.env_url = "nats://127.0.0.1:4222";
  // Upper case is folded and the blank becomes "-", while the dot stays.
  in.host = "Build Box.example";
  auto config = site_config_from(in);
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->site, "build-box.example");
}

TEST(SiteConfig, RefusesWhatCannotWork) {
  struct Case {
    std::optional<std::string> url, site, file;
    std::string reason;
  };
  // The trailing comma in the second case leaves an empty last URL, which is refused and not
  // skipped. The file cases leave the environment unset.
  const Case cases[] = {
      {"http://x:4222", "s", std::nullopt, "is not a nats:// or tls:// URL"},
      {"nats://x:4222,", "s", std::nullopt, "is not a nats:// or tls:// URL"},
      {"nats://x", "a@b", std::nullopt, "holds \"@\""},
      {"nats://x", "a/b", std::nullopt, "the site id is not valid"},
      {std::nullopt, std::nullopt, "[1,2]", "not a JSON object"},
      {std::nullopt, std::nullopt, "{\"url\":5}", "\"url\" is not a string"},
      {std::nullopt, std::nullopt, "{bad json", "not a JSON object"},
  };
  for (const auto& c : cases) {
    ConfigInputs in;
    in.env_url = c.url;
    in.env_site = c.site;
    in.file_text = c.file;
    auto config = site_config_from(in);
    ASSERT_FALSE(config) << c.reason;
    EXPECT_NE(config.error().message.find(c.reason), std::string::npos) << config.error().message;
  }
}

}  // namespace
}  // namespace kiv::bridge

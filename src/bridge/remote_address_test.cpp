/*
 * Checks parse_address from both sides: accepted texts must split into the expected parts and join
 * back to the same text, and refused ones must give invalid_argument with a telling reason.
 */
#include "bridge/remote_address.h"

#include <gtest/gtest.h>

namespace kiv::bridge {
namespace {

TEST(RemoteAddress, SplitsAtTheLastAt) {
  struct Case {
    std::string text, id;
    std::optional<std::string> site;
  };
  // In "a@b@ci" the last "@" is at index 3, which leaves "a@b" as the id; a split at the first
  // would give "a" and an invalid site.
  const Case cases[] = {{"bob", "bob", std::nullopt},
                        {"bob@buildbox", "bob", "buildbox"},
                        {"a@b@ci", "a@b", "ci"},
                        {"caf\xC3\xA9@site.1", "caf\xC3\xA9", "site.1"}};
  for (const auto& c : cases) {
    auto address = parse_address(c.text);
    ASSERT_TRUE(address) << c.text << ": " << address.error().message;
    EXPECT_EQ(address->id, c.id);
    EXPECT_EQ(address->site, c.site);
    EXPECT_EQ(address->text(), c.text);
  }
}

TEST(RemoteAddress, RefusesWithAReason) {
  struct Case {
    std::string text, reason;
  };
  // For "@" both sides are empty, and the id is reported because it is tested first. The empty
  // text has no "@" and fails as a plain agent id.
  const Case cases[] = {{"@buildbox", "no agent id before the \"@\""},
                        {"bob@", "no site after the \"@\""},
                        {"@", "no agent id"},
                        {"bob@bad/site", "the site id is not valid"},
                        {"b/ob@site", "contains \"/\""},
                        {"bob@-x", "the site id is not valid"},
                        {"", "is empty"}};
  for (const auto& c : cases) {
    auto address = parse_address(c.text);
    ASSERT_FALSE(address) << c.text;
    EXPECT_EQ(address.error().kind, ErrorKind::invalid_argument);
    EXPECT_NE(address.error().message.find(c.reason), std::string::npos)
        << c.text << ": " << address.error().message;
  }
}

}  // namespace
}  // namespace kiv::bridge

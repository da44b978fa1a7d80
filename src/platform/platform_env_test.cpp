/*
 * Checks that variables set, emptied and removed in the process environment are seen that way by
 * get_env and by the environment() listing, using names kept for these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/env.h"
#include "test_support.h"

namespace kiv::platform {
namespace {

TEST(PlatformEnv, SetGetUnsetRoundTrip) {
  kiv::testing::ScopedEnv saved;
  saved.unset("KIV_PLATFORM_TEST_A");
  EXPECT_EQ(get_env("KIV_PLATFORM_TEST_A"), std::nullopt);
  ASSERT_TRUE(set_env("KIV_PLATFORM_TEST_A", "v\xC3\xBC 1"));
  EXPECT_EQ(get_env("KIV_PLATFORM_TEST_A"), "v\xC3\xBC 1");
  ASSERT_TRUE(set_env("KIV_PLATFORM_TEST_A", ""));
  // An empty value is still a set variable, so the result is an empty string and not nullopt.
  EXPECT_EQ(get_env("KIV_PLATFORM_TEST_A"), "");
  ASSERT_TRUE(unset_env("KIV_PLATFORM_TEST_A"));
  EXPECT_EQ(get_env("KIV_PLATFORM_TEST_A"), std::nullopt);
}

TEST(PlatformEnv, EnvironmentListsVariablesInSetOrder) {
  kiv::testing::ScopedEnv saved;
  saved.set("KIV_PLATFORM_TEST_FIRST", "1");
  saved.set("KIV_PLATFORM_TEST_SECOND", "two=2");
  saved.unset("KIV_PLATFORM_TEST_GONE");
  auto all = environment();
  auto find = [&](const std::string& name) {
    return std::find_if(all.begin(), all.end(), [&](const EnvPair& p) { return p.name == name; });
  };
  auto first = find("KIV_PLATFORM_TEST_FIRST");
  auto second = find("KIV_PLATFORM_TEST_SECOND");
  // Both must be found before going on, since the iterators are dereferenced below and end() may
  // not be.
  ASSERT_NE(first, all.end());
  ASSERT_NE(second, all.end());
  EXPECT_EQ(first->value, "1");
  EXPECT_EQ(second->value, "two=2");  // split at the first '=' only
  EXPECT_LT(first - all.begin(), second - all.begin());
  EXPECT_EQ(find("KIV_PLATFORM_TEST_GONE"), all.end());
}

}  // namespace
}  // namespace kiv::platform

/*
 * Pins down the command line and environment given to a hand-off child, and how a process
 * recognises that it is one. The first two tests compare whole results, order included, and need
 * no set-up; the last one changes the process environment through ScopedEnv.
 */
#include "dorv/handoff.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace kiv::dorv {
namespace {

using platform::EnvPair;

TEST(HandoffArgs, PassOnlyTheAgentAndItsState) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(handoff_args("a-1", false, false), (Args{"poll", "a-1", "listen"}));
  EXPECT_EQ(handoff_args("a-1", true, false), (Args{"poll", "a-1", "listen", "--live"}));
  EXPECT_EQ(handoff_args("a-1", false, true), (Args{"poll", "a-1", "listen", "--psyche"}));
  EXPECT_EQ(handoff_args("a-1", true, true), (Args{"poll", "a-1", "listen", "--psyche"}));
}

TEST(HandoffEnvironment, ReplacesBothMarkersInAnyCaseAndKeepsTheRestInOrder) {
  // Two markers are spelt in mixed or lower case and KIV_TRAMPOLINE_GUARD occurs twice, while
  // DORV_HANDOFF_CHILDREN merely begins with a marker's name and so must stay.
  std::vector<EnvPair> current{{"PATH", "/bin"},
                               {"dorv_handoff_child", "0"},
                               {"HOME", "/h"},
                               {"Kiv_Trampoline_Guard", "x"},
                               {"KIV_TRAMPOLINE_GUARD", "2"},
                               {"DORV_HANDOFF_CHILDREN", "kept"},
                               {"DORV_HANDOFF_CHILD", ""}};
  std::vector<EnvPair> expected{{"PATH", "/bin"},
                                {"HOME", "/h"},
                                {"DORV_HANDOFF_CHILDREN", "kept"},
                                {"DORV_HANDOFF_CHILD", "1"},
                                {"KIV_TRAMPOLINE_GUARD", "1"}};
  EXPECT_EQ(handoff_environment(current), expected);
  EXPECT_EQ(handoff_environment({}),
            (std::vector<EnvPair>{{"DORV_HANDOFF_CHILD", "1"}, {"KIV_TRAMPOLINE_GUARD", "1"}}));
}

TEST(IsHandoffChild, AnyValueCounts) {
  kiv::testing::ScopedEnv env;
  // The test process may itself have inherited the marker, so the unset case is set up explicitly.
  env.unset("DORV_HANDOFF_CHILD");
  EXPECT_FALSE(is_handoff_child());
  env.set("DORV_HANDOFF_CHILD", "");
  EXPECT_TRUE(is_handoff_child());
}

}  // namespace
}  // namespace kiv::dorv

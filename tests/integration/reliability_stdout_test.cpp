// The agent went away: standard output closed by its reader. The listener's
// next event cannot be written, which is the system's fatal error: the
// listener must end with it reported on standard error and exit code 70, not
// be ended by a signal (SIGPIPE) or go on writing into nothing.
#include <gtest/gtest.h>

#include "common/dorvery.h"
#include "common/registry.h"
#include "common/sender.h"
#include "reliability_support.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kFatalExit = 70;

using ReliabilityStdout = ReliabilityTest;

TEST_F(ReliabilityStdout, ClosedStandardOutputEndsTheListenerWithTheFatalError) {
  auto listener = start_serving_listener("target");
  listener.close_stdout();
  deliver_message("target", "bob", "nobody reads this", dorvery_home());
  auto line = stderr_line_with(listener, "Failed to write to standard output");
  EXPECT_TRUE(line) << listener.stderr_so_far();
  EXPECT_EQ(listener.wait(kPatience), kFatalExit);
  // The fatal end still withdraws the listener: no sender is sent to a dead port.
  EXPECT_FALSE(lookup_address("target", dorvery_home()));
}

}  // namespace
}  // namespace kiv::testing

/*
 * Gives the wall clock as whole Unix seconds with the fraction dropped: 1,999,999,999 ns gives 1.
 */
#include "common/error.h"
#include "common/spool.h"
#include "platform/clock.h"

namespace kiv {

int64_t unix_time_secs() {
  auto nanos = platform::wall_nanos();
  if (!nanos) stop("System clock before UNIX epoch", "the system clock reads earlier than 1970");
  return static_cast<int64_t>(*nanos / 1'000'000'000u);
}

}  // namespace kiv

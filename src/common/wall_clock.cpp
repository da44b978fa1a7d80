/*
 * Gives the wall clock as whole Unix seconds, and pairs it with a monotonic reading taken just
 * before.
 */
#include "common/wall_clock.h"

#include "base/error.h"

namespace kiv {

int64_t unix_time_secs() {
  auto nanos = platform::wall_nanos();
  if (!nanos) stop("System clock before UNIX epoch", "the system clock reads earlier than 1970");
  // Integer division drops the fraction: 1'999'999'999 ns gives 1.
  return static_cast<int64_t>(*nanos / 1'000'000'000u);
}

Now read_now() {
  const platform::MonoInstant mono = platform::mono_now();
  return Now{unix_time_secs(), mono};
}

}  // namespace kiv

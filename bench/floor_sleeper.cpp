// The floor of alarm lateness: how close a process can wake to the start of a
// second when it sleeps until that very instant on the wall clock.
//
//   floor_sleeper FIRST_EPOCH COUNT
//
// For each second FIRST_EPOCH .. FIRST_EPOCH + COUNT - 1 in turn: one absolute
// sleep on the realtime clock (clock_nanosleep with TIMER_ABSTIME) to the
// second's start, then the line "tick EPOCH" on standard output. Linux only,
// like the rest of the benchmark. Exit codes: 0 done, 2 usage.
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  kiv::platform::ignore_broken_pipe();
  if (argc != 3) return 2;
  int64_t first = 0;
  long count = 0;
  try {
    first = std::stoll(argv[1]);
    count = std::stol(argv[2]);
  } catch (...) {
    return 2;
  }
  for (long i = 0; i < count; ++i) {
    timespec at{static_cast<time_t>(first + i), 0};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    if (!kiv::platform::write_stdout("tick " + std::to_string(first + i) + "\n")) return 0;
  }
  return 0;
}

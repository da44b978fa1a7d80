// The Pacific stamp against real time zones. POSIX only: the zone is changed
// through TZ and tzset.
#include "common/trace.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/env.h"
#include "test_support.h"

namespace kiv {
namespace {

using kiv::testing::ScopedEnv;

// Sets TZ for the life of the object and makes the C library read it.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) {
    env_.emplace();
    env_->set("TZ", zone);
    tzset();
  }
  ~ScopedZone() {
    env_.reset();  // restores the earlier TZ
    tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

// "%Y-%m-%d %H:%M:%S" of the current UTC time moved by `offset_secs`.
std::string shifted_now(int64_t offset_secs) {
  using namespace std::chrono;
  const auto shifted = floor<seconds>(system_clock::now()) + seconds(offset_secs);
  const auto day = floor<days>(shifted);
  const year_month_day date{day};
  const hh_mm_ss time{shifted - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()));
  return text;
}

TEST(TracePosix, PacificStampShowsLocalTimeAndTheOffsetLabel) {
  struct Case {
    const char* zone;  // POSIX form: the name, then hours west of UTC
    int64_t offset_secs;
    const char* label;
  };
  const Case cases[] = {
      {"XST8", -28800, " PST"},
      {"XDT7", -25200, " PDT"},
      {"XET-1", 3600, " PT"},
      {"UTC0", 0, " PT"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    const std::string before = shifted_now(c.offset_secs);
    const std::string stamp = pacific_stamp();
    const std::string after = shifted_now(c.offset_secs);
    ASSERT_GE(stamp.size(), 19u);
    const std::string local = stamp.substr(0, 19);
    EXPECT_TRUE(local == before || local == after) << c.zone << ": " << stamp;
    EXPECT_EQ(stamp.substr(19), c.label) << c.zone;
  }
}

}  // namespace
}  // namespace kiv

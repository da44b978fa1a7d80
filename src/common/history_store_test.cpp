/*
 * Checks a history through its writer and through the read-only readers, on temporary folders and
 * with times passed in, so no result depends on the clock.
 */
#include "common/history_store.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace kiv {
namespace {

TEST(HistoryStore, KeepsRowsWithinTheRetentionAndReadersSeeWhatWasCommitted) {
  testing::TempDir dir;
  const auto& perch = dir.path();
  const int64_t now = 1'800'000'000;
  {
    HistoryStore store;
    // With 100 seconds kept, an open at now - 500 cuts at now - 600, so the row of now - 300
    // survives this writer; the second open cuts at now - 100 and drops it.
    store.open(perch, 100, now - 500);
    store.record({"bob", "old"}, now - 300);
    store.record({"bob", "recent"}, now - 50);
    store.record({"carol", "new"}, now);
    EXPECT_EQ(read_history(perch, 0).value().size(), 0u) << "nothing before the commit";
    store.flush(now, true);
    EXPECT_EQ(store.count_from("bob", now - 3600, now), 2);
    EXPECT_EQ(count_history_from(perch, "bob", now - 100).value(), 1);
  }
  // The next writer's open removes what is older than the retention.
  HistoryStore store;
  store.open(perch, 100, now);
  auto rows = read_history(perch, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].body, "recent");
  EXPECT_EQ((*rows)[1].from_id, "carol");
}

TEST(HistoryStore, AMissingHistoryReadsAsEmpty) {
  testing::TempDir dir;
  EXPECT_EQ(count_history_from(dir.path(), "bob", 0).value(), 0);
  EXPECT_TRUE(read_history(dir.path() / "nobody", 0).value().empty());
}

}  // namespace
}  // namespace kiv

#include <atomic>
#include <chrono>
#include <system_error>

#include "common/spool.h"
#include "platform/path_text.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Longer than the time resolution of the file systems we run on (FAT keeps two
// seconds), so a later write can never share the time of a stamp's files
// without that stamp having been marked racy.
constexpr auto kRacyWindow = std::chrono::seconds(3);

struct FileFacts {
  std::optional<fs::file_time_type> time;
  std::uintmax_t size = 0;
};

// Metadata only; a file that is missing or cannot be examined reads as absent.
std::optional<FileFacts> facts_of(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  FileFacts facts;
  auto size = fs::file_size(file, ec);
  if (!ec) facts.size = size;
  auto time = fs::last_write_time(file, ec);
  if (!ec) facts.time = time;
  return facts;
}

// A time that cannot be read, or one in the future (the clock went back),
// counts as recent too.
bool recently_written(const std::optional<fs::file_time_type>& time, fs::file_time_type now) {
  return !time || *time > now - kRacyWindow;
}

std::uint64_t next_racy_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

}  // namespace

std::optional<SpoolFilesStamp> spool_files_stamp(std::string_view agent_id,
                                                 const fs::path& dorvery) {
  auto perch = dorvery / platform::path_from_utf8(agent_id);
  auto db = facts_of(perch / "spool.db");
  if (!db) return std::nullopt;
  SpoolFilesStamp stamp;
  stamp.db_time = db->time;
  stamp.db_size = db->size;
  auto now = fs::file_time_type::clock::now();
  bool racy = recently_written(db->time, now);
  if (auto wal = facts_of(perch / "spool.db-wal")) {
    stamp.wal_time = wal->time;
    stamp.wal_size = wal->size;
    racy = racy || recently_written(wal->time, now);
  }
  if (racy) stamp.racy_serial = next_racy_serial();
  return stamp;
}

}  // namespace kiv

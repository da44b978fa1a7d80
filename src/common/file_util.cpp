/*
 * Turns failures of file operations into return values, using the error_code overloads of
 * std::filesystem for metadata and removal and the stream state for reading and writing. No state
 * is kept between calls.
 */
#include "common/file_util.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace kiv {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& path) {
  // status follows symbolic links, so a link whose target cannot be reached counts as absent.
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

std::optional<fs::file_time_type> modified_time(const fs::path& path) {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

bool time_may_hide_writes(const std::optional<fs::file_time_type>& time,
                          fs::file_time_type looked_at) {
  constexpr auto kCoarsestResolution = std::chrono::seconds(3);
  // For a look at second 100, a time of 98 may hide a later write, while 97 may not.
  return time && *time > looked_at - kCoarsestResolution;
}

// Reads in chunks rather than through a stream-buffer iterator: reading a
// directory fails inside the buffer, which the iterator reports by throwing.
std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char chunk[8192];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    // A short last chunk makes read fail with gcount above zero; its bytes are kept and the loop
    // ends here.
    if (!in) break;
  }
  // Reaching the end sets eof and fail but not bad, so only a real read error discards the data.
  if (in.bad()) return std::nullopt;
  return data;
}

Result<> write_whole_file(const fs::path& path, std::string_view content) {
  // Cleared so that a code left by an earlier call is not reported as this failure's cause.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) {
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Brings out a write error while good() can still see it; the destructor would swallow it.
    out.flush();
  }
  if (out.good()) return {};
  int code = errno;
  return fail(Error::io(code ? std::strerror(code) : "write failed"));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace kiv

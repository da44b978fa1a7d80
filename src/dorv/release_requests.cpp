/*
 * Carries release requests and loop-limit lifts in two line-based files of a perch. Requests are
 * appended one by one and taken all at once; lifts stay until a later lift rewrites the file
 * without them. Both readers share one line splitter, and a file that cannot be read counts as
 * empty.
 */
#include "dorv/release_requests.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/file_util.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

struct Lift {
  std::string peer;
  int64_t until = 0;
};

std::vector<Lift> read_lifts(const fs::path& perch) {
  std::vector<Lift> lifts;
  auto text = read_whole_file(loop_release_path(perch));
  if (!text) return lifts;
  for (const auto& line : lines_of(*text)) {
    // Split at the last space, so a peer may itself hold spaces: "a b 50" is peer "a b" until 50.
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    int64_t until = 0;
    const char* first = line.data() + space + 1;
    const char* last = line.data() + line.size();
    auto [end, ec] = std::from_chars(first, last, until);
    // The number must fill the rest of the line: "a 50x" is skipped, and the lines after it still
    // count.
    if (ec != std::errc() || end != last) continue;
    lifts.push_back({line.substr(0, space), until});
  }
  return lifts;
}

bool lifted_for(const fs::path& perch, std::string_view other, int64_t now) {
  for (const auto& lift : read_lifts(perch))
    if ((lift.peer == other || lift.peer == "*") && lift.until > now) return true;
  return false;
}

}  // namespace

fs::path release_request_path(const fs::path& perch) { return perch / ".release"; }
fs::path loop_release_path(const fs::path& perch) { return perch / "loop-released"; }

Result<> request_release(const fs::path& perch, std::string_view from) {
  std::ofstream out(release_request_path(perch), std::ios::app | std::ios::binary);
  out << from << '\n';
  // Closing flushes, so the test below also sees a write that fails only then.
  out.close();
  if (!out)
    return fail(
        Error::io("Cannot write " + platform::path_to_utf8_lossy(release_request_path(perch))));
  return {};
}

std::vector<std::string> take_release_requests(const fs::path& perch) {
  const fs::path file = release_request_path(perch);
  if (!entry_exists(file)) return {};
  fs::path taken = file;
  taken += ".taken";
  std::error_code ec;
  fs::rename(file, taken, ec);
  // Requests that could not be renamed stay in place for a later call.
  if (ec) return {};
  auto text = read_whole_file(taken);
  remove_quietly(taken);
  return text ? lines_of(*text) : std::vector<std::string>{};
}

void drop_release_requests(const fs::path& perch) { remove_quietly(release_request_path(perch)); }

Result<> lift_loop_limit(const fs::path& perch, std::string_view peer, int64_t until, int64_t now) {
  std::string text;
  // At now 100, the lines "a 90", "b 200" and "c 300" with b lifted until 400 become "c 300" and
  // "b 400".
  for (const auto& lift : read_lifts(perch))
    if (lift.until > now && lift.peer != peer)
      text += lift.peer + " " + std::to_string(lift.until) + "\n";
  text += std::string(peer) + " " + std::to_string(until) + "\n";
  return write_whole_file(loop_release_path(perch), text);
}

bool loop_limit_lifted(const fs::path& own_perch, std::string_view own, const fs::path& peer_perch,
                       std::string_view peer, int64_t now) {
  // Each side's file names the other side, so the ids are crossed.
  return lifted_for(own_perch, peer, now) || lifted_for(peer_perch, own, now);
}

}  // namespace kiv::dorv

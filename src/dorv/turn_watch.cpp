/*
 * Records a transcript's size when a turn starts and later scans what was appended for an
 * interrupt entry, marking the perch idle-ready when one is found. The note file carries the
 * offset and path from note_turn_start to read_note, so the two may run in different processes.
 * TurnWatch repeats the look on its own thread and shares only a stop flag with it.
 */
#include "dorv/turn_watch.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "common/file_util.h"
#include "common/json_limited.h"
#include "common/markers.h"
#include "platform/path_text.h"

namespace kiv::dorv {

namespace fs = std::filesystem;

namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(500);
// The thread sleeps in short steps so that the destructor waits for about one step, not a whole
// look interval.
constexpr auto kLookStep = std::chrono::milliseconds(50);
// An interrupt entry is among the last lines written; older lines of a long
// turn (large tool results) need not be read again.
constexpr std::uintmax_t kTailBytes = std::uintmax_t{256} * 1024;
// Left without its closing bracket because it is matched as a prefix, whatever follows "user".
constexpr std::string_view kInterrupted = "[Request interrupted by user";

struct TurnNote {
  std::uintmax_t offset = 0;
  fs::path transcript;
};

// For "1234\n/tmp/t" the offset is 1234 and the path is all that follows the first line feed. The
// number must fill its line: "12x" or an empty line gives no note.
std::optional<TurnNote> read_note(const fs::path& perch) {
  auto text = read_whole_file(turn_note_path(perch));
  if (!text) return std::nullopt;
  auto newline = text->find('\n');
  if (newline == std::string::npos) return std::nullopt;
  TurnNote note;
  auto [end, ec] = std::from_chars(text->data(), text->data() + newline, note.offset);
  if (ec != std::errc() || end != text->data() + newline) return std::nullopt;
  note.transcript = platform::path_from_utf8(std::string_view(*text).substr(newline + 1));
  return note;
}

// Whether `line` is a user entry whose first content block is the text
// Claude Code writes for an interrupted turn (a tool's output that merely
// holds the words is a tool result, not such a block).
bool is_interrupt_entry(std::string_view line) {
  // A cheap search first, so that lines without the phrase are never parsed as JSON.
  if (line.find(kInterrupted) == std::string_view::npos) return false;
  auto entry = parse_json_limited<nlohmann::json>(line);
  if (!entry.is_object() || entry.value("type", "") != "user") return false;
  auto message = entry.find("message");
  if (message == entry.end() || !message->is_object()) return false;
  auto content = message->find("content");
  if (content == message->end()) return false;
  // The content may be a plain string or an array of blocks; both forms are accepted.
  if (content->is_string()) return content->get<std::string>().starts_with(kInterrupted);
  if (!content->is_array() || content->empty()) return false;
  const auto& first = content->front();
  return first.is_object() && first.value("type", "") == "text" &&
         first.value("text", "").starts_with(kInterrupted);
}

bool interrupted_after(const TurnNote& note) {
  std::error_code ec;
  auto size = fs::file_size(note.transcript, ec);
  // Nothing was appended, or the file is shorter than noted. This also keeps the unsigned
  // subtraction below from wrapping.
  if (ec || size <= note.offset) return false;
  // With offset 1000, a size of 5000 reads from 1000; a size of 1001000 reads from 738856, the
  // last 262144 bytes.
  auto from = size - note.offset > kTailBytes ? size - kTailBytes : note.offset;
  std::ifstream in(note.transcript, std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(from))) return false;
  // No scan position is kept, so an entry only half written now is read again at the next look.
  std::string line;
  while (std::getline(in, line))
    if (is_interrupt_entry(line)) return true;
  return false;
}

}  // namespace

fs::path turn_note_path(const fs::path& perch) { return perch / ".turn"; }

void note_turn_start(const fs::path& perch, const fs::path& transcript) {
  std::error_code ec;
  auto size = fs::file_size(transcript, ec);
  // A transcript that does not exist yet counts as empty, so everything written to it later
  // belongs to this turn.
  if (ec) size = 0;
  auto path = platform::path_to_utf8(transcript);
  if (!path) return;
  (void)write_whole_file(turn_note_path(perch), std::to_string(size) + "\n" + *path);
}

void clear_turn_note(const fs::path& perch) { remove_quietly(turn_note_path(perch)); }

bool noted_turn_interrupted(const fs::path& perch) {
  auto note = read_note(perch);
  return note && interrupted_after(*note);
}

bool end_interrupted_turn(const fs::path& perch) {
  // The marker is tested first, which spares an idle agent the transcript scan and leaves its note
  // alone.
  if (is_idle_ready(perch) || !noted_turn_interrupted(perch)) return false;
  // Cleared before the marker is set, so that this cannot remove the note of a turn that begins
  // once the agent shows as idle.
  clear_turn_note(perch);
  set_idle_ready(perch);
  return true;
}

TurnWatch::TurnWatch(fs::path perch) : done_(std::make_shared<std::atomic<bool>>(false)) {
  // The thread owns the path and a share of the flag, and uses no member of the TurnWatch itself.
  thread_ = std::thread([done = done_, perch = std::move(perch)] {
    auto next = std::chrono::steady_clock::now();
    while (!done->load()) {
      if (std::chrono::steady_clock::now() >= next) {
        // An exception that left the thread function would end the whole process.
        try {
          (void)end_interrupted_turn(perch);
        } catch (const std::exception&) {
          // A look that fails is tried again at the next one.
        }
        next = std::chrono::steady_clock::now() + kLookEvery;
      }
      std::this_thread::sleep_for(kLookStep);
    }
  });
}

TurnWatch::~TurnWatch() {
  // The flag must be set before the join, or the loop would never end.
  done_->store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace kiv::dorv

// The end of a turn that Claude Code interrupted (Esc): no hook runs after
// it, so the agent would stay busy and its messages held. The busy hook notes
// where the session's transcript stood when the turn began (perch/.turn:
// the byte offset, a line feed, the transcript's path); Claude Code appends
// the user entry "[Request interrupted by user…]" to the transcript when a
// turn is interrupted. A TurnWatch, run beside the session's listener, looks
// every half second and marks the agent idle-ready once that entry follows
// the noted offset; the Stop hook removes the note at a normal end.
//
// The note is a file of its own, so the listener's files keep their formats.
// Thread-safe: the watch's thread touches only the note and the marker.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

namespace kiv::dorv {

// perch/.turn
std::filesystem::path turn_note_path(const std::filesystem::path& perch);

// Writes the note of a turn that begins now in `transcript`; silent on failure.
void note_turn_start(const std::filesystem::path& perch, const std::filesystem::path& transcript);
// Removes the note; silent.
void clear_turn_note(const std::filesystem::path& perch);

// Whether the transcript named by the perch's note holds an interrupted-turn
// entry after the noted offset. False without a note.
bool noted_turn_interrupted(const std::filesystem::path& perch);

// One look: when a noted turn was interrupted, the agent becomes idle-ready
// and the note goes. Returns whether it did.
bool end_interrupted_turn(const std::filesystem::path& perch);

// Runs end_interrupted_turn every half second on a thread of its own until
// destroyed.
class TurnWatch {
 public:
  explicit TurnWatch(std::filesystem::path perch);
  ~TurnWatch();
  TurnWatch(const TurnWatch&) = delete;
  TurnWatch& operator=(const TurnWatch&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

}  // namespace kiv::dorv

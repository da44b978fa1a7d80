/*
 * Turns text lines back into stamps and checks that a set of numbered messages arrived exactly
 * once. A stamp parsed from a receiver's line goes to record(), which counts it against the ranges
 * announced through expect(), and verdict() then reads the counts. A range has to be announced
 * before its messages are recorded, since a number outside the known ranges counts as unexpected
 * for good.
 */
#include "message_stamp.h"

#include <charconv>

#include "platform/clock.h"

namespace kiv::bench {

namespace {

// Reads the leading number and ignores what follows it, so "500 rest" gives 500. Text with no
// leading number, or one too large for Int, gives nullopt.
template <typename Int>
std::optional<Int> number_at(std::string_view text) {
  Int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<MessageStamp> parse_stamp(std::string_view line) {
  auto id_at = line.find("id=");
  if (id_at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(id_at + 3);
  auto space = rest.find(' ');
  auto id = rest.substr(0, space);
  // The last dash splits the id, so a tag may hold dashes itself: "id=run-a-12 t=500" gives tag
  // "run-a", number 12 and sent_ns 500. Without a " t=" right after the id, sent_ns stays 0.
  auto dash = id.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = number_at<long>(id.substr(dash + 1));
  if (!number) return std::nullopt;
  MessageStamp stamp{std::string(id.substr(0, dash)), *number, 0};
  if (space != std::string_view::npos && rest.substr(space).starts_with(" t="))
    stamp.sent_ns = number_at<int64_t>(rest.substr(space + 3)).value_or(0);
  return stamp;
}

int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             platform::mono_now().time_since_epoch())
      .count();
}

// The first call for a tag fixes its base, and index 0 of the counts stands for that number. After
// expect("a", 5, 3) the vector has 3 slots; expect("a", 8, 2) grows it to 8 + 2 - 5 = 5. Existing
// counts are kept, and an overlapping range adds no second expectation.
void ExactlyOnce::expect(const std::string& tag, long first, long count) {
  auto& counts = seen_[tag];
  if (!first_.contains(tag)) first_[tag] = first;
  long base = first_[tag];
  if (first + count - base > static_cast<long>(counts.size()))
    counts.resize(static_cast<size_t>(first + count - base), 0);
}

void ExactlyOnce::record(const MessageStamp& stamp) {
  ++received_;
  auto found = seen_.find(stamp.tag);
  // The lookup in first_ happens only for a known tag, so operator[] never adds an entry for a
  // stranger.
  long index = found == seen_.end() ? -1 : stamp.number - first_[stamp.tag];
  if (found == seen_.end() || index < 0 || index >= static_cast<long>(found->second.size())) {
    ++strangers_;
    return;
  }
  ++found->second[static_cast<size_t>(index)];
}

// Lost and duplicated count numbers, not copies: a message that came three times adds one to
// duplicated and shows as "x3".
Result<> ExactlyOnce::verdict() const {
  long lost = 0, duplicated = 0;
  std::string examples;
  for (const auto& [tag, counts] : seen_) {
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] == 1) continue;
      (counts[i] == 0 ? lost : duplicated) += 1;
      // Stops adding examples once the text has reached 200 characters, while the totals go on
      // counting.
      if (examples.size() < 200)
        examples += " " + tag + "-" + std::to_string(first_.at(tag) + static_cast<long>(i)) +
                    (counts[i] == 0 ? " lost;" : " x" + std::to_string(counts[i]) + ";");
    }
  }
  if (lost == 0 && duplicated == 0 && strangers_ == 0) return {};
  return fail(Error::invalid_data(std::to_string(lost) + " lost, " + std::to_string(duplicated) +
                                  " duplicated, " + std::to_string(strangers_) +
                                  " unexpected messages:" + examples));
}

}  // namespace kiv::bench

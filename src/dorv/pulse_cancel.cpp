/*
 * Cancels alarms by filtering the parsed JSON list rather than typed entries, so elements that are
 * not valid alarms survive. cancel_alarms takes the lock, reads, drops what matches, and hands the
 * new text to replace_with. The lock must be held from before the read until after the rename.
 */
#include "dorv/pulse_cancel.h"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "common/file_util.h"
#include "common/home_paths.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace kiv::dorv {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// As long as a scheduler waits for the lock: a person asked for this removal
// and can wait; writing without the lock could lose another writer's alarm.
constexpr std::chrono::milliseconds kCancelPatience{30000};

// Parses the whole of `match` or nothing: "12a" stops early and a number beyond 64 bits overflows,
// so both give nullopt. from_chars accepts a minus sign, hence the explicit refusal.
std::optional<int64_t> epoch_of(std::string_view match) {
  if (match.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(match.data(), match.data() + match.size(), value);
  if (ec != std::errc() || end != match.data() + match.size() || match[0] == '-')
    return std::nullopt;
  return value;
}

bool matches(const Json& element, std::string_view match, std::optional<int64_t> epoch) {
  if (!element.is_object()) return false;
  auto message = element.find("message");
  if (message != element.end() && message->is_string() &&
      message->get_ref<const std::string&>() == match)
    return true;
  auto at = element.find("epoch");
  if (!epoch || at == element.end() || !at->is_number_integer()) return false;
  // The parser stores non-negative integers as unsigned. Comparing unsigned keeps
  // 9223372036854775808 from wrapping to a negative number, and the cast is lossless because
  // epoch_of refuses negatives.
  if (at->is_number_unsigned()) return at->get<uint64_t>() == static_cast<uint64_t>(*epoch);
  return at->get<int64_t>() == *epoch;
}

// Writes a temporary file of this process and renames it onto `file`.
[[nodiscard]] Result<> replace_with(const fs::path& file, const std::string& text) {
  auto name = platform::path_to_utf8_lossy(file.filename());
  // The temporary sits in the target's own folder, so the rename stays within one file system.
  fs::path temporary = file.parent_path() /
                       platform::path_from_utf8(
                           name + "." + std::to_string(platform::current_pid()) + ".cancel.tmp");
  KIV_TRY(write_whole_file(temporary, text));
  if (auto moved = platform::replace_file(temporary, file); !moved) {
    remove_quietly(temporary);
    return fail(moved.error());
  }
  (void)platform::flush_file(file);
  return {};
}

}  // namespace

Result<std::size_t> cancel_alarms(const fs::path& file, std::string_view match) {
  KIV_TRY_ASSIGN(auto lock,
                 platform::FileLock::acquire_within(pulse_lock_path(file), kCancelPatience));
  auto bytes = read_whole_file(file);
  if (!bytes) return std::size_t{0};
  // Invalid UTF-8 becomes a null value, which fails the array test below just as a discarded parse
  // does.
  Json list = is_valid_utf8(*bytes) ? Json::parse(*bytes, nullptr, false) : Json();
  if (list.is_discarded() || !list.is_array())
    return fail(Error::invalid_data("the pulse file " + platform::path_to_utf8_lossy(file) +
                                    " is not a JSON list"));
  const auto epoch = epoch_of(match);
  Json kept = Json::array();
  for (auto& element : list)
    if (!matches(element, match, epoch)) kept.push_back(std::move(element));
  // Moved-from elements still count in `list`, so with three elements and one match this is 3 - 2
  // = 1.
  std::size_t removed = list.size() - kept.size();
  if (removed == 0) return removed;
  KIV_TRY(replace_with(file, kept.dump()));
  return removed;
}

}  // namespace kiv::dorv

// Small file helpers shared by the engine. Every one is silent: failures are
// answers (false, nullopt, an error value), never exceptions. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv {

// Whether the path's metadata can be read, whatever kind of entry it is.
bool entry_exists(const std::filesystem::path& path);

// The last-modification time, or nullopt when it cannot be read.
std::optional<std::filesystem::file_time_type> modified_time(const std::filesystem::path& path);

// Whether a write after `looked_at` may have left `time` (a modification time
// read then) as it was: file times are coarse (FAT keeps two seconds), so a
// time within a few seconds of the look can be shared by a later write, an
// older one cannot. An absent time (no file) is never shared: a new file
// brings a time. A caller that skips work on an unchanged time looks closer
// while this holds.
bool time_may_hide_writes(const std::optional<std::filesystem::file_time_type>& time,
                          std::filesystem::file_time_type looked_at);

// The whole file as bytes, or nullopt when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces the whole content of `path` in place (created or truncated).
[[nodiscard]] Result<> write_whole_file(const std::filesystem::path& path,
                                        std::string_view content);

// Removes a file, ignoring every failure (a missing file included).
void remove_quietly(const std::filesystem::path& path);

}  // namespace kiv

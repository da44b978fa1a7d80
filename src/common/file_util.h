// Small file helpers shared by the engine. Every one is silent: failures are
// answers (false, nullopt, an error value), never exceptions. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kiv {

// Whether the path's metadata can be read, whatever kind of entry it is.
bool entry_exists(const std::filesystem::path& path);

// The last-modification time, or nullopt when it cannot be read.
std::optional<std::filesystem::file_time_type> modified_time(const std::filesystem::path& path);

// The whole file as bytes, or nullopt when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces the whole content of `path` in place (created or truncated).
Result<> write_whole_file(const std::filesystem::path& path, std::string_view content);

// Removes a file, ignoring every failure (a missing file included).
void remove_quietly(const std::filesystem::path& path);

}  // namespace kiv

// Conversion between paths and UTF-8 text.
//
// Every path the system builds from text goes through path_from_utf8, so that
// on Windows a UTF-8 text becomes the right UTF-16 path and not one read in the
// ANSI code page. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform {

std::filesystem::path path_from_utf8(std::string_view text);

// The path's text with every sequence that is not valid Unicode replaced by
// U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

// The path's text, or nullopt when it is not valid Unicode.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

}  // namespace kiv::platform

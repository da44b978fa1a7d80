// The final path of a file as the file system reports it.
//
// Used where two path texts must be told apart from two names of one file:
// links are followed, "." and ".." are resolved and, on Windows, the letter
// case is the one stored on disk (std::filesystem::canonical keeps the case
// of the text it was given there). Thread-safe; keeps nothing.
#pragma once

#include <filesystem>
#include <optional>

namespace kiv::platform {

// The absolute path of the existing entry `path` with every link followed.
// Windows: GetFinalPathNameByHandleW (normalised name, DOS volume), so the
// result carries the "\\?\" prefix. POSIX: realpath through
// std::filesystem::canonical. nullopt when the entry cannot be opened or
// resolved (missing, access denied, a dangling link).
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path);

}  // namespace kiv::platform

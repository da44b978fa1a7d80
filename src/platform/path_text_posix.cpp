#include "platform/path_text.h"

#include "platform/posix_support.h"

namespace kiv::platform {

// POSIX paths are bytes; UTF-8 text is taken as those bytes unchanged.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return posix::utf8_lossy(path.native());
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  if (!posix::is_utf8(path.native())) return std::nullopt;
  return path.native();
}

}  // namespace kiv::platform

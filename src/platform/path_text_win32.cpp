// Paths are UTF-16 on Windows: path::native() is the wide text, converted to
// and from UTF-8 here rather than through the ANSI code page.
#include "platform/path_text.h"

#include "platform/wide_text_win32.h"

namespace kiv::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(utf8_to_wide(text));
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return wide_to_utf8_lossy(path.native());
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  return wide_to_utf8(path.native());
}

}  // namespace kiv::platform

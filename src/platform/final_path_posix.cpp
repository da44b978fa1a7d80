/*
 * Resolves through the error_code overload of canonical, so failures to resolve become nullopt,
 * not exceptions.
 */
#include "platform/final_path.h"

#include <system_error>

namespace kiv::platform {

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

}  // namespace kiv::platform

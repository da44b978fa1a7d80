#include "platform/final_path.h"

#include <windows.h>

#include <string>

#include "platform/system_error_win32.h"

namespace kiv::platform {

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
  // No access rights are asked for: an open for attributes only succeeds
  // even on files that are locked or being executed. Backup semantics let a
  // directory be opened too.
  UniqueHandle file(CreateFileW(path.c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD length =
        GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    // Success gives the length without the NUL; a buffer too small gives the
    // size needed with it.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.assign(length, L'\0');
  }
  return std::nullopt;
}

}  // namespace kiv::platform

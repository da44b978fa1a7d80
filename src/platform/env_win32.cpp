// Environment variables through the wide Win32 calls. The C runtime's copy of
// the environment (getenv) is neither read nor updated.
#include "platform/env.h"

#include <winsock2.h>
#include <windows.h>

#include "platform/wide_text_win32.h"

namespace kiv::platform {

namespace {

// A name that the system would misread: empty, or holding '=' or NUL.
bool bad_name(std::string_view name) {
  return name.empty() || name.find('=') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  if (bad_name(name)) return std::nullopt;
  std::wstring wide_name = utf8_to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // 0 is both "unset" and "set to the empty text"; the last error tells.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return wide_to_utf8(value);
    }
    value.assign(length, L'\0');  // too small: `length` includes the NUL
  }
}

std::vector<EnvPair> environment() {
  std::vector<EnvPair> pairs;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return pairs;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    std::wstring_view text(entry);
    entry += text.size() + 1;
    // Entries such as "=C:=C:\work" are the per-drive current directories,
    // not variables.
    if (text.front() == L'=') continue;
    size_t equals = text.find(L'=');
    if (equals == std::wstring_view::npos) continue;
    auto name = wide_to_utf8(text.substr(0, equals));
    auto value = wide_to_utf8(text.substr(equals + 1));
    if (name && value) pairs.push_back({std::move(*name), std::move(*value)});
  }
  FreeEnvironmentStringsW(block);
  return pairs;
}

bool set_env(std::string_view name, std::string_view value) {
  if (bad_name(name) || value.find('\0') != std::string_view::npos) return false;
  return SetEnvironmentVariableW(utf8_to_wide(name).c_str(), utf8_to_wide(value).c_str()) != 0;
}

bool unset_env(std::string_view name) {
  if (bad_name(name)) return false;
  return SetEnvironmentVariableW(utf8_to_wide(name).c_str(), nullptr) != 0 ||
         GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace kiv::platform

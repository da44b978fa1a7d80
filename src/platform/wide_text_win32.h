// UTF-8 and UTF-16 conversion for the Win32 platform files.
//
// Windows-only, and free of <windows.h> so that it can be included anywhere
// in the Win32 layer and its tests. Thread-safe, pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform {

// UTF-16 of `text`; ill-formed UTF-8 becomes U+FFFD.
std::wstring utf8_to_wide(std::string_view text);

// UTF-8 of `text`, or nullopt when it holds an unpaired surrogate.
std::optional<std::string> wide_to_utf8(std::wstring_view text);

// UTF-8 of `text` with every unpaired surrogate replaced by U+FFFD.
std::string wide_to_utf8_lossy(std::wstring_view text);

// `text` with every unpaired surrogate replaced by U+FFFD, still UTF-16.
std::wstring wide_lossy(std::wstring_view text);

}  // namespace kiv::platform

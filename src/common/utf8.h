// UTF-8 checks and lossy repair. Thread-safe, pure.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code point above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace kiv

// UTF-8 checks and lossy repair. Thread-safe, pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code point above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The code point that a well-formed sequence at the start of `text` encodes,
// and the sequence's length in bytes; nullopt for an empty text or one that
// starts with an ill-formed sequence.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};
std::optional<CodePoint> first_code_point(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace kiv

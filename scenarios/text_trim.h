// Trimming of Unicode white space, for texts read back from files that other
// programs may have written with any kind of padding. Pure, thread-safe.
#pragma once

#include <string_view>

namespace kiv::scenarios {

// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(char32_t code_point);

// `text` without its leading and trailing white space (White_Space property).
// REQUIRES: `text` is valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kiv::scenarios

/*
 * Trims by whole code points, since a white-space character may take several bytes. The trim walks
 * inward from the front and then from the back; at each step one helper finds the code point's
 * other edge, decode() turns the bytes between into a value, and is_unicode_space() decides
 * whether to go on. No text is copied: the result is a view into the caller's storage and lives no
 * longer than that.
 */
#include "text_trim.h"

#include <cstddef>

namespace kiv::scenarios {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point encoded at text[start, end). The input is valid UTF-8, so
// the lead byte alone tells the length.
char32_t decode(std::string_view text, std::size_t start, std::size_t end) {
  auto lead = static_cast<unsigned char>(text[start]);
  std::size_t length = end - start;
  // The mask drops the lead byte's length bits. E3 80 80 starts as 3, becomes 0xC0, then 0x3000.
  char32_t value = length == 1   ? lead
                   : length == 2 ? lead & 0x1F
                   : length == 3 ? lead & 0x0F
                                 : lead & 0x07;
  for (std::size_t i = start + 1; i < end; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return value;
}

std::size_t end_of_code_point(std::string_view text, std::size_t start) {
  std::size_t end = start + 1;
  while (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
  return end;
}

// `end` must be above 0, or the subtraction wraps.
std::size_t start_of_code_point(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  return start;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = end_of_code_point(text, begin);
    if (!is_unicode_space(decode(text, begin, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  // An all-space text has `begin` at its end already, so this loop is skipped and the result is
  // empty.
  while (end > begin) {
    std::size_t previous = start_of_code_point(text, end);
    if (!is_unicode_space(decode(text, previous, end))) break;
    end = previous;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kiv::scenarios

#include "base/utf8.h"

#include <cstddef>

namespace kiv {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of decoding at the start of a non-empty `text`: the length of the
// well-formed sequence found there, or of its maximal ill-formed subpart (the
// longest prefix that could still begin a well-formed sequence, at least one
// byte). The byte ranges are those of the well-formed table of the Unicode
// standard, which excludes overlong forms, surrogates and values above
// U+10FFFF.
struct Step {
  std::size_t length;
  bool valid;
};

Step next_sequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, true};
  std::size_t trailing = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) low = 0xA0;   // below: overlong
    if (lead == 0xED) high = 0x9F;  // above: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) low = 0x90;   // below: overlong
    if (lead == 0xF4) high = 0x8F;  // above: beyond U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= trailing; ++i) {
    if (i >= text.size()) return {i, false};
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < low || byte > high) return {i, false};
    low = 0x80;
    high = 0xBF;
  }
  return {trailing + 1, true};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Step step = next_sequence(text);
    if (!step.valid) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

std::optional<CodePoint> first_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const Step step = next_sequence(text);
  if (!step.valid) return std::nullopt;
  // The lead byte keeps 7, 5, 4 or 3 bits for sequences of 1 to 4 bytes.
  constexpr unsigned char kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = static_cast<unsigned char>(text[0]) & kLeadBits[step.length - 1];
  for (std::size_t i = 1; i < step.length; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
  return CodePoint{value, step.length};
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Step step = next_sequence(text);
    if (step.valid)
      out.append(text.substr(0, step.length));
    else
      out.append(kReplacement);
    text.remove_prefix(step.length);
  }
  return out;
}

}  // namespace kiv

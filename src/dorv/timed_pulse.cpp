// Building and reading the TIMED PULSE notice, side by side so that the two
// cannot drift apart.
#include "dorv/timed_pulse.h"

#include "base/utf8.h"

namespace kiv::dorv {

namespace {

// Builder and reader share these pieces, but the ";" between the stamps and the closing ")" are
// written out in both functions, so a change to either must be made twice.
constexpr std::string_view kPulsePrefix = "TIMED PULSE (";
constexpr std::string_view kTargetKey = "target=";
constexpr std::string_view kFiredKey = "fired=";
constexpr std::string_view kMessageSeparator = ": ";

// The characters of Unicode's White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Removes whole code points, so a multi-byte space such as U+3000 goes completely.
std::string_view trim_leading_white_space(std::string_view text) {
  while (auto first = first_code_point(text)) {
    if (!is_white_space(first->value)) break;
    text.remove_prefix(first->length);
  }
  return text;
}

}  // namespace

std::string timed_pulse_text(const TimedPulse& pulse) {
  std::string text(kPulsePrefix);
  text.append(kTargetKey).append(pulse.target).append("; ");
  text.append(kFiredKey).append(pulse.fired).append(")");
  text.append(kMessageSeparator).append(pulse.message);
  return text;
}

std::optional<TimedPulse> parse_timed_pulse(std::string_view text) {
  if (!text.starts_with(kPulsePrefix)) return std::nullopt;
  std::string_view rest = text.substr(kPulsePrefix.size());
  // The first ")" ends the stamps, which lets the message hold more of them. One inside the target
  // cuts `inner` before the fired key, so that notice is rejected.
  size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = rest.substr(0, close);
  std::string_view message = rest.substr(close + 1);
  // Optional and removed once: ")hello" gives "hello", and "): : m" gives ": m".
  if (message.starts_with(kMessageSeparator)) message.remove_prefix(kMessageSeparator.size());

  if (!inner.starts_with(kTargetKey)) return std::nullopt;
  std::string_view stamps = inner.substr(kTargetKey.size());
  // The first ";" ends the target. "a;b" leaves "b; fired=f", which lacks the key at its start and
  // is rejected, while a ";" in the fired stamp is kept.
  size_t semicolon = stamps.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  std::string_view fired = trim_leading_white_space(stamps.substr(semicolon + 1));
  if (!fired.starts_with(kFiredKey)) return std::nullopt;
  fired.remove_prefix(kFiredKey.size());
  // The views point into the caller's text, so the result takes its own copies.
  return TimedPulse{std::string(stamps.substr(0, semicolon)), std::string(fired),
                    std::string(message)};
}

}  // namespace kiv::dorv

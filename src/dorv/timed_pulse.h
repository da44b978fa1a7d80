// The TIMED PULSE notice: the text a fired alarm spools into its agent's own
// spool, and the reading of it back that turns such a text into an alarm
// EVENT block.
//
// Pure text functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::dorv {

struct TimedPulse {
  std::string target;
  std::string fired;
  std::string message;
  bool operator==(const TimedPulse&) const = default;
};

// "TIMED PULSE (target=" target "; fired=" fired "): " message. The message
// is carried unchanged, line feeds and ")" included.
std::string timed_pulse_text(const TimedPulse& pulse);

// The three texts of a notice, or nullopt when `text` is none: it must begin
// with "TIMED PULSE (target=", the target ends at the first ";" and must hold
// no ")", white space may follow the ";", then "fired=" and the fired stamp
// up to the first ")"; one ": " after it is dropped and the rest is the
// message. A notice built by timed_pulse_text from stamps without ")" or ";"
// reads back as its three texts.
std::optional<TimedPulse> parse_timed_pulse(std::string_view text);

}  // namespace kiv::dorv

/*
 * Pins down the exact notice text and what the reader accepts. One test builds notices and reads a
 * difficult one back; the other runs a table of texts, mostly written out by hand so that the
 * reader is checked independently of the builder. The rejected cases each break one part of the
 * format.
 */
#include "dorv/timed_pulse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kiv::dorv {
namespace {

// The stamps contain spaces and colons, which the reader must carry through unchanged, but neither
// ")" nor ";", which would end them early.
constexpr std::string_view kTarget = "2025-01-02 03:04:05 PST";
constexpr std::string_view kFired = "2025-01-02 03:04:07 PST";

TEST(TimedPulseText, BuildsTheNoticeAroundAnyMessage) {
  EXPECT_EQ(timed_pulse_text({"t", "f", "m"}), "TIMED PULSE (target=t; fired=f): m");
  EXPECT_EQ(timed_pulse_text({"t", "f", ""}), "TIMED PULSE (target=t; fired=f): ");
  // The message repeats the notice's own "): " and spans two lines. It survives because the reader
  // stops at the first ")" and takes everything behind the separator as it stands.
  const TimedPulse odd{std::string(kTarget), std::string(kFired), "two\nlines): and (more)"};
  EXPECT_EQ(parse_timed_pulse(timed_pulse_text(odd)), odd);
}

// `expected` is nullopt where the text must not be taken for a notice; `name` identifies the case
// when a check fails.
struct PulseCase {
  const char* name;
  std::string text;
  std::optional<TimedPulse> expected;
};

TEST(ParseTimedPulse, ReadsTheNoticeStepByStep) {
  const PulseCase cases[] = {
      {"notice round trip", timed_pulse_text({std::string(kTarget), std::string(kFired), "m"}),
       TimedPulse{std::string(kTarget), std::string(kFired), "m"}},
      {"message directly behind the parenthesis", "TIMED PULSE (target=t; fired=f)hello",
       TimedPulse{"t", "f", "hello"}},
      {"separator removed once", "TIMED PULSE (target=t; fired=f): : m",
       TimedPulse{"t", "f", ": m"}},
      {"message may contain parentheses", "TIMED PULSE (target=t; fired=f): (a) b",
       TimedPulse{"t", "f", "(a) b"}},
      {"no space after the semicolon", "TIMED PULSE (target=x;fired=y): m",
       TimedPulse{"x", "y", "m"}},
      {"leading white space removed, trailing kept", "TIMED PULSE (target=t;\t \n fired=f  ): m",
       TimedPulse{"t", "f  ", "m"}},
      {"unicode white space removed", "TIMED PULSE (target=t;\u00a0\u3000fired=f): m",
       TimedPulse{"t", "f", "m"}},
      {"empty values", "TIMED PULSE (target=; fired=)", TimedPulse{"", "", ""}},
      {"fired containing a semicolon", "TIMED PULSE (target=t; fired=f;g): m",
       TimedPulse{"t", "f;g", "m"}},
      {"target containing a semicolon", "TIMED PULSE (target=a;b; fired=f): m", std::nullopt},
      {"target containing a parenthesis", "TIMED PULSE (target=a)b; fired=f): m", std::nullopt},
      {"no closing parenthesis", "TIMED PULSE (target=t; fired=f: m", std::nullopt},
      {"no semicolon", "TIMED PULSE (target=t fired=f): m", std::nullopt},
      {"no fired key", "TIMED PULSE (target=t; at=f): m", std::nullopt},
      {"no target key", "TIMED PULSE (when=t; fired=f): m", std::nullopt},
      {"space before target", "TIMED PULSE ( target=t; fired=f): m", std::nullopt},
      {"wrong prefix case", "Timed Pulse (target=t; fired=f): m", std::nullopt},
      {"leading space", " TIMED PULSE (target=t; fired=f): m", std::nullopt},
      {"plain text", "hello", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the optionals whole, so a rejection matches only nullopt and a notice must agree in
    // all three texts. A failed EXPECT does not stop the loop, and the remaining cases still run.
    EXPECT_EQ(parse_timed_pulse(c.text), c.expected);
  }
}

}  // namespace
}  // namespace kiv::dorv

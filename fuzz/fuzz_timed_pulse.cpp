// parse_timed_pulse, which decides whether a spooled text is one of the
// agent's own fired alarms. Properties, for any text:
// - a result exists only for a text that is exactly "TIMED PULSE (target="
//   target ";" white space "fired=" fired ")" then ": " or nothing, then the
//   message, with no ")" or ";" in the target and no ")" in the fired stamp;
// - a notice built by timed_pulse_text, as the drain builds it, from a
//   target and a fired stamp without ")" or ";" (the fired one not starting
//   with white space) and any message, parses back into exactly those three
//   texts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "dorv/timed_pulse.h"
#include "fuzz_support.h"

namespace {

void check_parse(std::string_view text) {
  auto pulse = kiv::dorv::parse_timed_pulse(text);
  if (!pulse) return;
  KIV_FUZZ_CHECK(pulse->target.find_first_of(");") == std::string::npos);
  KIV_FUZZ_CHECK(pulse->fired.find(')') == std::string::npos);
  const std::string head = "TIMED PULSE (target=" + pulse->target + ";";
  KIV_FUZZ_CHECK(text.starts_with(head));
  const std::string tail = "fired=" + pulse->fired + ")";
  const size_t fired_at = text.find(tail, head.size());
  KIV_FUZZ_CHECK(fired_at != std::string_view::npos);
  // Only white space stands between ";" and "fired=".
  for (size_t i = head.size(); i < fired_at; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    KIV_FUZZ_CHECK(c >= 0x80 || c == ' ' || (c >= 0x09 && c <= 0x0D));
  }
  std::string_view after = text.substr(fired_at + tail.size());
  KIV_FUZZ_CHECK(after == pulse->message ||
                 (after.starts_with(": ") && after.substr(2) == pulse->message));
}

bool starts_with_white_space(std::string_view text) {
  if (text.empty()) return false;
  unsigned char c = static_cast<unsigned char>(text[0]);
  return c >= 0x80 || c == ' ' || (c >= 0x09 && c <= 0x0D);
}

void check_notice(const std::string& target, const std::string& fired, const std::string& message) {
  if (target.find_first_of(");") != std::string::npos) return;
  if (fired.find_first_of(");") != std::string::npos || starts_with_white_space(fired)) return;
  auto pulse = kiv::dorv::parse_timed_pulse(kiv::dorv::timed_pulse_text({target, fired, message}));
  KIV_FUZZ_CHECK(pulse.has_value());
  KIV_FUZZ_CHECK(pulse->target == target);
  KIV_FUZZ_CHECK(pulse->fired == fired);
  KIV_FUZZ_CHECK(pulse->message == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider provider(data, size);
  std::string target = provider.ConsumeRandomLengthString(40);
  std::string fired = provider.ConsumeRandomLengthString(40);
  std::string message = provider.ConsumeRemainingBytesAsString();
  check_notice(target, fired, message);
  return 0;
}

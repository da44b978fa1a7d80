// split_payload, the frame parser's rule that takes a payload apart into
// sender id and body, and read_spooled, which reads a spooled row by the same
// rule. Properties, for any text:
// - the sender id holds no line feed and the body ends in none;
// - text = "__REPLY_TO__:" sender "\n" body + line feeds when the text is a
//   marker line, and text = body + line feeds when it is not;
// - a payload encode_payload built from a sender id without line feeds and
//   any body splits back into that sender id and the body without its final
//   line feeds (for an empty sender id: unless the body itself begins with
//   the marker, which then reads as a marker line);
// - read_spooled of any row is split_payload of the row's reply-to text
//   (the body alone for an empty sender id).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "common/protocol.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kMarker = "__REPLY_TO__:";

std::string without_final_line_feeds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void check_split(std::string_view text) {
  auto split = kiv::split_payload(text);
  KIV_FUZZ_CHECK(split.from_id.find('\n') == std::string::npos);
  KIV_FUZZ_CHECK(!split.body.ends_with('\n'));
  // A marker followed, somewhere, by a line feed always makes a marker line,
  // whose sender id may be empty.
  const bool marker_line =
      text.starts_with(kMarker) && text.substr(kMarker.size()).find('\n') != std::string_view::npos;
  if (!marker_line) KIV_FUZZ_CHECK(split.from_id.empty());
  std::string rebuilt =
      marker_line ? std::string(kMarker) + split.from_id + "\n" + split.body : split.body;
  KIV_FUZZ_CHECK(text.starts_with(rebuilt));
  KIV_FUZZ_CHECK(text.substr(rebuilt.size()).find_first_not_of('\n') == std::string_view::npos);
}

void check_encoded(const std::string& sender, const std::string& body) {
  if (sender.find('\n') != std::string::npos) return;
  auto split = kiv::split_payload(kiv::encode_payload(sender, body));
  // An anonymous body that begins with the marker reads as naming a sender:
  // the payload of an empty sender id has no marker line of its own.
  if (sender.empty() && body.starts_with(kMarker)) return;
  KIV_FUZZ_CHECK(split.from_id == sender);
  KIV_FUZZ_CHECK(split.body == without_final_line_feeds(body));
}

void check_spooled(const std::string& sender, const std::string& body) {
  const std::string text = sender.empty() ? body : std::string(kMarker) + sender + "\n" + body;
  KIV_FUZZ_CHECK(kiv::read_spooled({sender, body}) == kiv::split_payload(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_split(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider provider(data, size);
  std::string sender = provider.ConsumeRandomLengthString(64);
  std::string body = provider.ConsumeRemainingBytesAsString();
  check_encoded(sender, body);
  check_spooled(sender, body);
  return 0;
}

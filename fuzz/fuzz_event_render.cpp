// The EVENT renderer and its escaping, on any own id, sender id and body.
// The agent reads one block per line, so for every block the renderer builds
// (a message block, or an alarm block for the agent's own TIMED PULSE):
// - the block is one line: its only line feed is the final one;
// - every attribute value and the content hold no "<", ">" or double quote
//   and every "&" begins "&amp;", "&lt;", "&gt;" or "&quot;" (the content's
//   line breaks are "<br>"), so nothing of the input can end an attribute, the
//   element or start another one;
// - undoing the escapes gives back the input texts exactly, once every
//   ill-formed UTF-8 sequence in them is read as U+FFFD;
// - the block is valid UTF-8.
// A body that already is a block ("<EVENT " ... "</EVENT>") is written as it
// stands, followed by the line feed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "dorv/event_text.h"
#include "dorv/timed_pulse.h"
#include "fuzz_support.h"

namespace {

std::string unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},
      {"&quot;", '"'}, {"&#10;", '\n'}, {"<br>", '\n'}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool matched = false;
    for (const auto& [entity, plain] : kEntities) {
      if (text.substr(i).starts_with(entity)) {
        out.push_back(plain);
        i += entity.size();
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

// Escaped text: no markup character, every ampersand an entity. In content
// the line breaks are "<br>", the one tag allowed there.
void check_escaped(std::string_view text, std::string_view original, bool content) {
  std::string plain(text);
  if (content)
    for (size_t at = plain.find("<br>"); at != std::string::npos; at = plain.find("<br>", at))
      plain.erase(at, 4);
  KIV_FUZZ_CHECK(plain.find_first_of("<>\"") == std::string::npos);
  for (size_t at = plain.find('&'); at != std::string::npos; at = plain.find('&', at + 1)) {
    std::string_view rest = std::string_view(plain).substr(at);
    KIV_FUZZ_CHECK(rest.starts_with("&amp;") || rest.starts_with("&lt;") ||
                   rest.starts_with("&gt;") || rest.starts_with("&quot;") ||
                   (!content && rest.starts_with("&#10;")));
  }
  KIV_FUZZ_CHECK(unescape(text) == original);
}

// Takes `literal` from the front of `rest`; false when it is not there.
bool take(std::string_view& rest, std::string_view literal) {
  if (!rest.starts_with(literal)) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// An attribute value up to its closing quote, which escaping keeps unique.
std::string_view take_value(std::string_view& rest) {
  size_t quote = rest.find('"');
  KIV_FUZZ_CHECK(quote != std::string_view::npos);
  std::string_view value = rest.substr(0, quote);
  rest.remove_prefix(quote + 1);
  return value;
}

void check_content(std::string_view rest, std::string_view original) {
  KIV_FUZZ_CHECK(take(rest, ">"));
  KIV_FUZZ_CHECK(rest.ends_with("</EVENT>"));
  rest.remove_suffix(8);
  check_escaped(rest, original, true);
}

void check_message_block(std::string_view line, std::string_view sender, std::string_view body) {
  KIV_FUZZ_CHECK(take(line, "<EVENT type=\"msg\" from=\""));
  check_escaped(take_value(line), sender, false);
  check_content(line, body);
}

void check_alarm_block(std::string_view line, const kiv::dorv::TimedPulse& pulse) {
  KIV_FUZZ_CHECK(take(line, "<EVENT type=\"alarm\" target-time=\""));
  check_escaped(take_value(line), pulse.target, false);
  KIV_FUZZ_CHECK(take(line, " current-time=\""));
  check_escaped(take_value(line), pulse.fired, false);
  check_content(line, pulse.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool from_self = provider.ConsumeBool();
  std::string own = provider.ConsumeRandomLengthString(32);
  std::string sender = from_self ? own : provider.ConsumeRandomLengthString(32);
  std::string body = provider.ConsumeRemainingBytesAsString();

  const std::string block = kiv::dorv::render_event(own, {sender, body});
  KIV_FUZZ_CHECK(kiv::fuzz::well_formed_utf8(block));
  // What the agent is shown: the texts with ill-formed sequences repaired.
  own = kiv::utf8_lossy(own);
  sender = kiv::utf8_lossy(sender);
  body = kiv::utf8_lossy(body);
  if (kiv::dorv::is_event_block(body) && body.find('\n') == std::string::npos) {
    KIV_FUZZ_CHECK(block == body + "\n");
    return 0;
  }
  KIV_FUZZ_CHECK(block.ends_with('\n'));
  std::string_view line(block.data(), block.size() - 1);
  auto pulse = kiv::dorv::parse_timed_pulse(body);
  const bool alarm = pulse && sender == own;
  KIV_FUZZ_CHECK(line.find('\n') == std::string_view::npos);
  if (alarm)
    check_alarm_block(line, *pulse);
  else
    check_message_block(line, sender, body);
  return 0;
}

// The text side of the EVENT protocol: escaping, recognising finished blocks,
// and building blocks.
#include "dorv/event_text.h"

#include "base/utf8.h"
#include "dorv/timed_pulse.h"

namespace kiv::dorv {

namespace {

constexpr std::string_view kEventOpen = "<EVENT ";
constexpr std::string_view kEventClose = "</EVENT>";

std::string message_block(std::string_view sender_id, std::string_view body) {
  std::string block = "<EVENT type=\"msg\" from=\"";
  block += escape_attr(sender_id);
  block += "\">";
  block += escape_body(body);
  block += kEventClose;
  return block;
}

std::string alarm_block(const TimedPulse& pulse) {
  std::string block = "<EVENT type=\"alarm\" target-time=\"";
  block += escape_attr(pulse.target);
  block += "\" current-time=\"";
  block += escape_attr(pulse.fired);
  block += "\">";
  block += escape_body(pulse.message);
  block += kEventClose;
  return block;
}

}  // namespace

namespace {

bool is_markup(char c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\n'; }

// What `c` becomes in an EVENT value, or empty when it stays as it is.
inline std::string_view entity_for(char c, std::string_view line_feed) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\n':
      return line_feed;
    default:
      return {};
  }
}

// Linear in the length of the text however many characters need escaping
// (replacing in place shifts the rest of the text at every match): one pass
// measures the result, a second writes it into a new string of that size.
// Every entity is written into the new string, never escaped again.
// `line_feed` is what a line feed becomes.
std::string escape_markup(std::string_view text, std::string_view line_feed) {
  size_t size = 0;
  for (const char c : text) size += is_markup(c) ? entity_for(c, line_feed).size() : 1;
  if (size == text.size()) return std::string(text);
  std::string out(size, '\0');
  char* next = out.data();
  for (const char c : text) {
    if (!is_markup(c)) {
      *next++ = c;
      continue;
    }
    // Entities are a few bytes: copied by hand, not through memmove.
    for (const char e : entity_for(c, line_feed)) *next++ = e;
  }
  return out;
}

}  // namespace

std::string escape_attr(std::string_view text) {
  // Every block is one line of the agent's input: a line feed inside a value
  // (a sender id or a stamp that someone else wrote, a file name) would end
  // the block early and make the rest a line of its own.
  return escape_markup(text, "&#10;");
}

std::string escape_body(std::string_view text) { return escape_markup(text, "<br>"); }

bool is_event_block(std::string_view text) {
  return text.starts_with(kEventOpen) && text.ends_with(kEventClose);
}

std::string file_drop_event(std::string_view kind, std::string_view path,
                            std::string_view sender_id) {
  std::string block = "<EVENT type=\"file_drop\" kind=\"";
  block += escape_attr(kind);
  block += "\" path=\"";
  block += escape_attr(path);
  block += "\" from=\"";
  block += escape_attr(sender_id);
  block += "\">";
  block += kEventClose;
  return block;
}

std::string render_event(std::string_view own_agent_id, const Message& message) {
  // Standard output carries only UTF-8: a text from outside that is not (a
  // spool row, a frame from another program) is shown with U+FFFD in place
  // of every ill-formed sequence, the rule for every text the agent sees.
  if (!is_valid_utf8(own_agent_id) || !is_valid_utf8(message.from_id) ||
      !is_valid_utf8(message.body))
    return render_event(utf8_lossy(own_agent_id),
                        {utf8_lossy(message.from_id), utf8_lossy(message.body)});
  const std::string& sender_id = message.from_id;
  const std::string& body = message.body;
  std::string block;
  // A ready block is passed on as it is, but only when it is one line: a body
  // shaped like a block with line feeds in it could forge lines of its own.
  if (is_event_block(body) && body.find('\n') == std::string_view::npos) {
    block = body;
  } else if (auto pulse = parse_timed_pulse(body); pulse && sender_id == own_agent_id) {
    // Only the agent's own alarms spool pulses under its own id; a pulse text
    // from anyone else is an ordinary message.
    block = alarm_block(*pulse);
  } else {
    block = message_block(sender_id, body);
  }
  block += '\n';
  return block;
}

}  // namespace kiv::dorv

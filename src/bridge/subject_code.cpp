/*
 * Turns site and agent ids into dotted NATS subjects and keys, and back. The builders encode each
 * id and join the tokens with dots; as encoding escapes a dot inside an id, the parsers can split
 * at every dot first and decode each part afterwards. Decoding first would turn such a dot into a
 * separator. Both directions rely on kept(), so a change there alters which tokens are written and
 * which are accepted.
 */
#include "bridge/subject_code.h"

#include <vector>

namespace kiv::bridge {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty parts are kept: "a..b" gives "a", "" and "b", so the callers' part counts notice every
// dot. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

const char* kind_name(RemoteKind kind) { return kind == RemoteKind::msg ? "msg" : "alarm"; }

}  // namespace

std::string encode_token(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative, and the shift below would index
    // before kHex.
    auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out.push_back(ch);
    } else {
      out.push_back('=');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> decode_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    auto c = static_cast<unsigned char>(token[i]);
    if (kept(c)) {
      out.push_back(token[i]);
      continue;
    }
    // Both digits must exist: at i = 0, "=2" has size 2 and is refused, "=2E" has size 3 and goes
    // on.
    if (c != '=' || i + 2 >= token.size()) return fail(Error::invalid_data("not an encoded token"));
    const int hi = hex_value(token[i + 1]);
    const int lo = hex_value(token[i + 2]);
    if (hi < 0 || lo < 0) return fail(Error::invalid_data("not an encoded token"));
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    // "=41" would decode to "A", which is written plainly; accepting it would give one id two
    // tokens.
    if (kept(byte)) return fail(Error::invalid_data("not an encoded token"));
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  // encode_token turns empty text into an empty token, so an empty id does not survive the round
  // trip.
  if (out.empty()) return fail(Error::invalid_data("an empty token"));
  return out;
}

std::string message_subject(std::string_view site, std::string_view agent, RemoteKind kind) {
  return "kiv." + encode_token(site) + "." + encode_token(agent) + "." + kind_name(kind);
}

std::string site_filter(std::string_view site) { return "kiv." + encode_token(site) + ".>"; }

Result<ParsedSubject> parse_subject(std::string_view subject) {
  auto parts = split_dots(subject);
  // The count is checked before any part is indexed.
  if (parts.size() != 4 || parts[0] != "kiv")
    return fail(Error::invalid_data("not a message subject"));
  ParsedSubject parsed;
  if (parts[3] == "msg")
    parsed.kind = RemoteKind::msg;
  else if (parts[3] == "alarm")
    parsed.kind = RemoteKind::alarm;
  else
    return fail(Error::invalid_data("not a message subject"));
  KIV_TRY_ASSIGN(parsed.site, decode_token(parts[1]));
  KIV_TRY_ASSIGN(parsed.agent, decode_token(parts[2]));
  return parsed;
}

std::string agent_key(std::string_view site, std::string_view agent) {
  return encode_token(site) + "." + encode_token(agent);
}

std::optional<std::pair<std::string, std::string>> parse_agent_key(std::string_view key) {
  auto parts = split_dots(key);
  if (parts.size() != 2) return std::nullopt;
  auto site = decode_token(parts[0]);
  auto agent = decode_token(parts[1]);
  if (!site || !agent) return std::nullopt;
  return std::pair{*site, *agent};
}

}  // namespace kiv::bridge

// Parsing of socket address texts, the same on every system.

#include "platform/socket.h"

namespace kiv::platform {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Leading zeros and port 0 are accepted: "00080" gives 80.
std::optional<uint16_t> parse_port(std::string_view text) {
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow before the range
  // check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Four decimal parts of 0..255, without signs or leading zeros.
bool is_ipv4(std::string_view text) {
  int parts = 0;
  while (true) {
    size_t end = text.find('.');
    std::string_view part = text.substr(0, end);
    // An empty part catches doubled, leading and trailing dots: "1.2.3." leaves an empty text
    // after its last dot. A lone "0" passes, "01" does not.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned value = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts == 4;
}

// Counts the 16-bit groups of one side of "::"; -1 when a group is malformed.
// A dotted IPv4 tail is allowed as the last group when `allow_tail` holds.
int ipv6_groups(std::string_view text, bool allow_tail) {
  // An empty side is valid because "::" may stand at either end, as in "::1" or "fe80::".
  if (text.empty()) return 0;
  int groups = 0;
  while (true) {
    size_t end = text.find(':');
    std::string_view group = text.substr(0, end);
    if (end == std::string_view::npos && allow_tail && group.find('.') != std::string_view::npos)
      return is_ipv4(group) ? groups + 2 : -1;
    // A stray single colon shows up as an empty group, so "1:2:" is malformed.
    if (group.empty() || group.size() > 4) return -1;
    for (char c : group)
      if (!is_hex(c)) return -1;
    ++groups;
    if (end == std::string_view::npos) return groups;
    text.remove_prefix(end + 1);
  }
}

bool is_ipv6(std::string_view text) {
  size_t gap = text.find("::");
  // Without a gap all eight groups must be written out.
  if (gap == std::string_view::npos) return ipv6_groups(text, true) == 8;
  std::string_view head = text.substr(0, gap);
  std::string_view tail = text.substr(gap + 2);
  if (tail.find("::") != std::string_view::npos) return false;
  int before = ipv6_groups(head, false);
  int after = ipv6_groups(tail, true);
  // The gap has to stand for at least one group, hence 7 and not 8. "fe80::1" gives 1 + 1 = 2 and
  // passes. A malformed side is -1 and is tested by itself, since the sum could hide it.
  return before >= 0 && after >= 0 && before + after <= 7;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The bracket must be followed at once by a colon; "[::1]" alone has no port and is rejected.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (!is_ipv6(host)) return std::nullopt;
  } else {
    // IPv6 without brackets also gets here: "::1:80" splits into "::1" and "80", and is_ipv4 then
    // rejects the host.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (!is_ipv4(host)) return std::nullopt;
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return SocketAddress{std::string(host), *port};
}

}  // namespace kiv::platform

#include "common/agent_id.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace kiv {

namespace {

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// The id as it may be shown in a message: repaired UTF-8 with control
// characters written as \xNN, so that a refused id cannot garble a console.
std::string printable(std::string_view id) {
  std::string out;
  for (const char c : utf8_lossy(id)) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_control(byte)) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows opens a device, not a file, for these names, with or without an
// extension ("CON", "nul.json", "COM1", "LPT0", "COM¹", "CONIN$").
bool is_device_name(std::string_view id) {
  std::string stem;
  for (char c : id.substr(0, id.find('.'))) stem += ascii_upper(c);
  for (const std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (stem == name) return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  std::string_view digit = std::string_view(stem).substr(3);
  for (const std::string_view d : {"\u00B9", "\u00B2", "\u00B3"})  // superscript 1, 2, 3
    if (digit == d) return true;
  return digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9';
}

// The reason an id is refused, or empty for a valid id. The rules are the
// same on every platform, so an agent's id means one thing everywhere.
std::string refusal(std::string_view id) {
  if (id.empty()) return "is empty";
  if (id.find_first_not_of('.') == std::string_view::npos) return "names a directory of its own";
  // Windows drops trailing dots and spaces from a file name, so "a." would
  // be the perch of "a".
  if (id.back() == '.' || id.back() == ' ') return "ends with a dot or a space";
  if (is_device_name(id)) return "is a device name on Windows";
  if (!is_valid_utf8(id)) return "is not valid UTF-8";
  if (id.size() > kMaxAgentIdBytes)
    return "is " + std::to_string(id.size()) + " bytes long; at most " +
           std::to_string(kMaxAgentIdBytes) + " fit, as its alarm lock file \"<id>.json.lock\" " +
           "must stay within the 255-byte limit of a file name";
  for (const std::string_view bad : {"/", "\\", ":", ","})
    if (id.find(bad) != std::string_view::npos) return "contains \"" + std::string(bad) + "\"";
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return "contains NUL";
    if (is_control(byte)) return "contains a control character";
  }
  return {};
}

}  // namespace

Result<> check_agent_id(std::string_view id) {
  const std::string reason = refusal(id);
  if (reason.empty()) return {};
  return fail(Error::invalid_argument("invalid agent id \"" + printable(id) + "\": " + reason));
}

}  // namespace kiv

#include "common/agent_id.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"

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
  // A leading "-" reads as an option on every command line ("--all", "-rf").
  if (id.front() == '-') return "starts with \"-\"";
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

// Letters of the scripts people name folders in; punctuation, symbols, spaces,
// format and control characters of every script are not among them.
bool is_letter_beyond_ascii(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kLetters[] = {
      {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x02AF},  // Latin-1 letters, Latin Extended, IPA
      {0x0386, 0x0386}, {0x0388, 0x03FF},                    // Greek
      {0x0400, 0x0481}, {0x048A, 0x052F},                    // Cyrillic
      {0x0531, 0x0556}, {0x0561, 0x0587},                    // Armenian
      {0x05D0, 0x05EA}, {0x0620, 0x064A},                    // Hebrew, Arabic
      {0x0904, 0x0939}, {0x0E01, 0x0E30},                    // Devanagari, Thai
      {0x10A0, 0x10FF}, {0x1E00, 0x1FFF},                    // Georgian, Latin and Greek Extended
      {0x3041, 0x3096}, {0x30A1, 0x30FA},                    // Hiragana, Katakana
      {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},                    // CJK ideographs
      {0xAC00, 0xD7A3},                                      // Hangul syllables
  };
  for (const auto& range : kLetters)
    if (c >= range.first && c <= range.last) return true;
  return false;
}

bool is_kept_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `name` with every character the derived form does not keep turned into "-"
// (an ill-formed UTF-8 byte too), ASCII letters lower-cased.
std::string keep_safe_characters(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    const auto point = first_code_point(name);
    const std::size_t length = point ? point->length : 1;
    if (point && point->value < 0x80 && is_kept_ascii(name.front()))
      out += ascii_lower(name.front());
    else if (point && is_letter_beyond_ascii(point->value))
      out += name.substr(0, length);
    else
      out += '-';
    name.remove_prefix(length);
  }
  return out;
}

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character's boundary.
std::string_view whole_characters(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The reason `id` is not in the derived form, or empty when it is.
std::string form_refusal(std::string_view id) {
  if (!id.empty() && id.front() == '.') return "starts with \".\"";
  std::string_view rest = id;
  while (!rest.empty()) {
    const auto point = first_code_point(rest);
    if (!point) return {};  // check_agent_id names ill-formed UTF-8
    if (point->value < 0x80 ? !is_kept_ascii(rest.front()) : !is_letter_beyond_ascii(point->value))
      return "holds a character other than letters, digits, \"-\", \"_\" and \".\"";
    rest.remove_prefix(point->length);
  }
  return {};
}

}  // namespace

std::string agent_id_from_name(std::string_view name) {
  std::string id = keep_safe_characters(name);
  const auto first = id.find_first_not_of("-.");
  id = first == std::string::npos ? std::string() : id.substr(first);
  id = std::string(whole_characters(id, kMaxDerivedIdBytes));
  while (!id.empty() && id.back() == '.') id.pop_back();
  if (id.empty() || !check_agent_id(id)) return "agent";
  return id;
}

Result<> check_chosen_agent_id(std::string_view id) {
  KIV_TRY(check_agent_id(id));
  const std::string reason = form_refusal(id);
  if (reason.empty()) return {};
  return fail(Error::invalid_argument("invalid agent id \"" + printable(id) + "\": " + reason));
}

Result<> check_agent_id(std::string_view id) {
  const std::string reason = refusal(id);
  if (reason.empty()) return {};
  return fail(Error::invalid_argument("invalid agent id \"" + printable(id) + "\": " + reason));
}

}  // namespace kiv

/*
 * Turns arbitrary text into lines a terminal shows literally, and lays such lines out in columns.
 * shown_units splits repaired text into units, one per code point or escape, and terminal_text and
 * first_line are built on it. render_table passes every cell through terminal_text before
 * measuring, so the widths count an escape by its visible characters. No state is kept between
 * calls.
 */
#include "dorv/text_table.h"

#include <algorithm>

#include "base/utf8.h"

namespace kiv::dorv {

namespace {

bool continues_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts the bytes that start a code point, so "élan" is 4 although it takes 5 bytes. That equals
// the number of code points only for well-formed UTF-8, so callers pass text that shown_units has
// repaired.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !continues_code_point(c); }));
}

// A character that a terminal acts on instead of showing it.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string escape(char32_t c) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "\\u00";
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
  return out;
}

// Each code point of `text`, repaired, as the table shows it: its own bytes
// or its escape.
std::vector<std::string> shown_units(std::string_view text) {
  const std::string repaired = utf8_lossy(text);
  std::vector<std::string> units;
  std::string_view rest = repaired;
  while (!rest.empty()) {
    // Every sequence is well-formed after the repair; one byte is the fallback
    // that keeps the loop going should it not be.
    const auto point = first_code_point(rest);
    const std::size_t length = point ? point->length : 1;
    if (point && is_control(point->value))
      units.push_back(escape(point->value));
    else
      units.emplace_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  return units;
}

// An empty last cell would leave the padding of the cell before it at the line's end, so trailing
// spaces are removed from the finished line, those of the last cell included.
void append_row(std::string& out, const std::vector<std::string>& cells,
                const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    if (i + 1 < cells.size()) line.append(widths[i] - code_points(cells[i]) + 2, ' ');
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out += line + "\n";
}

std::vector<std::string> shown_cells(const std::vector<std::string>& cells) {
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (const auto& cell : cells) out.push_back(terminal_text(cell));
  return out;
}

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string out;
  for (const auto& unit : shown_units(text)) out += unit;
  return out;
}

std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
  const std::vector<std::string> shown_header = shown_cells(header);
  std::vector<std::vector<std::string>> shown_rows;
  shown_rows.reserve(rows.size());
  for (const auto& row : rows) shown_rows.push_back(shown_cells(row));
  std::vector<std::size_t> widths(shown_header.size(), 0);
  auto widen = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], code_points(cells[i]));
  };
  widen(shown_header);
  for (const auto& row : shown_rows) widen(row);
  std::string out;
  append_row(out, shown_header, widths);
  for (const auto& row : shown_rows) append_row(out, row, widths);
  return out;
}

std::string first_line(std::string_view text, std::size_t limit) {
  // The line is cut before escaping; otherwise the line break itself would show up as an escape.
  const auto units = shown_units(text.substr(0, text.find_first_of("\r\n")));
  std::size_t width = 0;
  for (const auto& unit : units) width += code_points(unit);
  const bool cut = width > limit;
  const std::size_t keep = cut ? (limit > 3 ? limit - 3 : 0) : limit;
  std::string out;
  std::size_t used = 0;
  for (const auto& unit : units) {
    used += code_points(unit);
    // A unit that would pass `keep` is dropped whole. With limit 10, "tab\there" is 13 wide, so 7
    // are kept; the escape would reach 9, which leaves "tab...".
    if (used > keep) break;
    out += unit;
  }
  if (cut) out += "...";
  return out;
}

}  // namespace kiv::dorv

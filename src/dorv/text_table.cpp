#include "dorv/text_table.h"

#include <algorithm>

namespace kiv::dorv {

namespace {

bool continues_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !continues_code_point(c); }));
}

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

}  // namespace

std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(header.size(), 0);
  auto widen = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], code_points(cells[i]));
  };
  widen(header);
  for (const auto& row : rows) widen(row);
  std::string out;
  append_row(out, header, widths);
  for (const auto& row : rows) append_row(out, row, widths);
  return out;
}

std::string first_line(std::string_view text, std::size_t limit) {
  std::string_view line = text.substr(0, text.find_first_of("\r\n"));
  const bool cut = code_points(line) > limit;
  const std::size_t keep = cut ? (limit > 3 ? limit - 3 : 0) : limit;
  std::string out;
  std::size_t count = 0;
  for (char c : line) {
    if (!continues_code_point(c) && ++count > keep) break;
    unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? ' ' : c;
  }
  if (cut) out += "...";
  return out;
}

}  // namespace kiv::dorv

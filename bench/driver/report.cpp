/*
 * Renders the collected rows and notes twice, as a markdown table for readers and as JSON for
 * programs. The table shows values formatted with their unit and refers to floors by a number
 * explained below it, while the JSON keeps raw numbers and full floor names. Both are built anew
 * from the same members on each call, so rows changed through rows() show up in the next output.
 */
#include "report.h"

#include <fstream>
#include <map>

#include "stats.h"

namespace kiv::bench {

namespace {

// These names go into the JSON, so changing one changes what its readers have to match; the table
// uses format_value instead.
const char* unit_name(Unit unit) {
  switch (unit) {
    case Unit::nanoseconds:
      return "ns";
    case Unit::per_second:
      return "per_second";
    case Unit::cpu_seconds_per_minute:
      return "cpu_seconds_per_minute";
    case Unit::kilobytes:
      return "kB";
    case Unit::bytes:
      return "bytes";
    case Unit::count:
      return "count";
  }
  return "";
}

std::string ratio_text(const Row& row) {
  if (!row.floor) return "–";
  // Avoids a division by zero: two zeros count as equal, and anything else over a zero floor is
  // shown as infinite. Otherwise 150 over a floor of 100 gives 1.5.
  if (*row.floor == 0) return row.system == 0 ? "1×" : "∞";
  return format_number(row.system / *row.floor) + "×";
}

std::string floor_cell(const Row& row, const std::map<std::string, int>& legend) {
  if (!row.floor) return "–";
  // at() throws for an unknown name, so the legend has to be complete before the first cell is
  // made.
  return format_value(row.unit, *row.floor) + " [" + std::to_string(legend.at(row.floor_name)) +
         "]";
}

Result<> write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, because buffered text may reach the file only now and a full disk
  // would otherwise go unnoticed. A failed open ends in the same error.
  out.close();
  if (!out) return fail(Error::io("cannot write " + file.string()));
  return {};
}

}  // namespace

std::string format_value(Unit unit, double value) {
  switch (unit) {
    case Unit::nanoseconds:
      return format_time(value);
    case Unit::per_second:
      return format_number(value) + "/s";
    case Unit::cpu_seconds_per_minute:
      return format_number(value) + " s/min";
    case Unit::kilobytes:
      // From 1024 on the value is divided and labelled MiB, so 2048 becomes 2 MiB.
      return value >= 1024 ? format_number(value / 1024) + " MiB" : format_number(value) + " KiB";
    case Unit::bytes:
      return format_number(value) + " B";
    case Unit::count:
      return format_number(value);
  }
  return "";
}

std::string goal_text(const std::string& goal, bool met) {
  return goal + (met ? " (met)" : " (missed)");
}

// Repeating a key prints both lines in the markdown, but the JSON keeps only the later value.
void Report::note(const std::string& key, const std::string& value) {
  notes_.emplace_back(key, value);
}

std::string Report::markdown() const {
  std::string out;
  for (const auto& [key, value] : notes_) out += "- " + key + ": " + value + "\n";
  out += "\n| # | Figure | Variant | Statistic | System | Floor | Ratio | Goal |\n";
  out += "|---|---|---|---|---|---|---|---|\n";
  std::map<std::string, int> legend;
  std::vector<std::string> legend_order;
  // A first pass numbers the floors in order of appearance, and rows with the same floor share a
  // number. Rows without a floor take none.
  for (const auto& row : rows_)
    if (row.floor && !legend.contains(row.floor_name)) {
      // The right side of an assignment is evaluated first, so size() does not yet count the new
      // entry: the first floor gets 0 + 1 = 1.
      legend[row.floor_name] = static_cast<int>(legend.size()) + 1;
      legend_order.push_back(row.floor_name);
    }
  for (const auto& row : rows_) {
    out += "| " + row.figure + " | " + row.name + " | " +
           (row.variant.empty() ? "–" : row.variant) + " | " + row.statistic + " | " +
           format_value(row.unit, row.system) + " | " + floor_cell(row, legend) + " | " +
           ratio_text(row) + " | " + (row.goal.empty() ? "" : row.goal) + " |\n";
  }
  out += "\nFloors:\n\n";
  for (size_t i = 0; i < legend_order.size(); ++i)
    out += "- [" + std::to_string(i + 1) + "] " + legend_order[i] + "\n";
  return out;
}

nlohmann::json Report::json() const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : notes_) out[key] = value;
  // Set after the notes, as is "details" below, so a note with one of these keys is replaced.
  out["rows"] = nlohmann::json::array();
  for (const auto& row : rows_) {
    nlohmann::json item = {{"figure", row.figure},        {"name", row.name},
                           {"variant", row.variant},      {"statistic", row.statistic},
                           {"unit", unit_name(row.unit)}, {"system", row.system},
                           {"samples", row.samples}};
    if (row.floor) {
      item["floor"] = *row.floor;
      item["floor_name"] = row.floor_name;
      // Left out for a zero floor, since JSON has no way to write infinity.
      if (*row.floor != 0) item["ratio"] = row.system / *row.floor;
    }
    if (!row.goal.empty()) item["goal"] = row.goal;
    out["rows"].push_back(item);
  }
  out["details"] = details_;
  return out;
}

Result<> Report::write(const std::filesystem::path& markdown_file,
                       const std::filesystem::path& json_file) const {
  KIV_TRY(write_text(markdown_file, markdown()));
  return write_text(json_file, json().dump(2) + "\n");
}

}  // namespace kiv::bench

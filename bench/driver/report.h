// The benchmark's result: rows of system figure, floor and ratio, written as
// one markdown table and as JSON.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::bench {

enum class Unit { nanoseconds, per_second, cpu_seconds_per_minute, kilobytes, bytes, count };

struct Row {
  std::string figure;     // "1", "3", ...
  std::string name;       // what is measured
  std::string variant;    // "keep-alive off", or empty
  std::string statistic;  // "p50", "p99", "median of 3 rounds", ...
  Unit unit = Unit::nanoseconds;
  double system = 0;
  std::optional<double> floor;  // absent where no floor applies
  std::string floor_name;       // short name of the floor, for the legend
  std::string goal;             // empty, or the goal and whether it was met
  long samples = 0;             // repetitions behind the figure
};

// Formats a value of `unit` for the table.
std::string format_value(Unit unit, double value);

class Report {
 public:
  void add(Row row) { rows_.push_back(std::move(row)); }
  std::vector<Row>& rows() { return rows_; }
  // Facts about the run (date, machine, mode), printed above the table.
  void note(const std::string& key, const std::string& value);
  // Extra measurements that the table does not show, kept in the JSON.
  nlohmann::json& details() { return details_; }
  std::string markdown() const;
  nlohmann::json json() const;
  Result<> write(const std::filesystem::path& markdown_file,
                 const std::filesystem::path& json_file) const;

 private:
  std::vector<Row> rows_;
  std::vector<std::pair<std::string, std::string>> notes_;
  nlohmann::json details_ = nlohmann::json::object();
};

// "met" or "missed" after a goal text: "≤ 1.5× Redis p50 (met)".
std::string goal_text(const std::string& goal, bool met);

}  // namespace kiv::bench

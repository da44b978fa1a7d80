/*
 * Turns the lines a listener child writes into records and counts them. Both reading methods
 * append to events_ in the order read and drop a line that parse rejects. Nothing is ever removed,
 * so count covers everything since the log was made.
 */
#include "event_lines.h"

#include <thread>

namespace kiv::testing {

namespace {

std::optional<SeenEvent> parse(const std::string& line) {
  const std::string open = "<EVENT type=\"";
  if (!line.starts_with(open) || !line.ends_with("</EVENT>")) return std::nullopt;
  SeenEvent e;
  auto type_end = line.find('"', open.size());
  e.type = line.substr(open.size(), type_end - open.size());
  const std::string from_key = "from=\"";
  auto from = line.find(from_key, type_end);
  auto close = line.find('>', type_end);
  // A from= beyond the tag's closing bracket is part of the body; the sender then stays empty.
  if (from != std::string::npos && from < close) {
    auto from_end = line.find('"', from + from_key.size());
    e.from = line.substr(from + from_key.size(), from_end - from - from_key.size());
  }
  e.body = line.substr(close + 1, line.size() - close - 1 - std::string("</EVENT>").size());
  return e;
}

}  // namespace

void EventLog::take(platform::ChildProcess& child) {
  while (auto line = child.read_stdout_line(std::chrono::milliseconds(0)))
    if (auto e = parse(*line)) events_.push_back(std::move(*e));
}

bool EventLog::wait_for(platform::ChildProcess& child, const std::string& type,
                        const std::string& body, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the clock, so one match, even one collected earlier, ends the wait with a
    // limit of zero too.
    if (count(type, body) > 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    if (auto line = child.read_stdout_line(std::chrono::milliseconds(100)))
      if (auto e = parse(*line)) events_.push_back(std::move(*e));
  }
}

int EventLog::count(const std::string& type, const std::string& body) const {
  int n = 0;
  for (const auto& e : events_)
    if (e.type == type && e.body == body) ++n;
  return n;
}

}  // namespace kiv::testing

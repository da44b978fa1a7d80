// Parsing JSON that comes from outside (pulse files, info.json, Claude Code's
// plug-in list) with a bound on how deeply arrays and objects nest.
//
// nlohmann's parser itself is iterative, but writing a value back and
// comparing values recurse once per level, so a file of a few hundred
// thousand nested brackets would overflow the stack of whoever serialises
// what it read. No file of this system nests deeper than a few levels (a
// pulse file: an array of objects), so anything deeper than kMaxJsonDepth
// counts as unreadable content, as invalid JSON does. Pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace kiv {

// The deepest nesting accepted: a value inside this many arrays or objects.
inline constexpr int kMaxJsonDepth = 64;

// Parses `text` like Json::parse(text, callback, false): a discarded value
// when the text is not JSON or nests arrays and objects more than
// kMaxJsonDepth deep. `also` (optional) sees every parse event as a parser
// callback does; its answer decides whether the value is kept.
template <typename Json>
Json parse_json_limited(std::string_view text, typename Json::parser_callback_t also = nullptr) {
  bool too_deep = false;
  auto guard = [&](int depth, typename Json::parse_event_t event, Json& parsed) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // `depth` counts the containers around the one that opens here.
    if (opens && depth >= kMaxJsonDepth) too_deep = true;
    if (too_deep) return false;  // nothing more is built
    return also ? also(depth, event, parsed) : true;
  };
  Json parsed = Json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
  if (too_deep) return Json(Json::value_t::discarded);
  return parsed;
}

}  // namespace kiv

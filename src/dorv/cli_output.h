// Small output helpers shared by the command-line commands.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kiv::dorv {

using OrderedJson = nlohmann::ordered_json;

// One line on standard error.
void say(const std::string& line);
// Compact JSON and a line feed on standard output; text that is not valid
// UTF-8 is written with U+FFFD in its place.
void print_json(const OrderedJson& value);

}  // namespace kiv::dorv

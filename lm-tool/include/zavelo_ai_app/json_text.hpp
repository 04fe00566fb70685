#pragma once
// The tool's JSON text: object members in ascending byte order of their keys, shortest
// round-trip doubles, non-finite numbers as null; compact or indented by two spaces.
#include <string>

#include "kelvarin_core/generic_json.hpp"

namespace zavelo_ai_app {

std::string json_compact(const kelvarin_core::json::GenericJson& value);
std::string json_pretty(const kelvarin_core::json::GenericJson& value);
// round(x * 1000) / 1000 with halves away from zero.
double round3(double x);
// A double as JSON: null when not finite.
kelvarin_core::json::GenericJson json_number(double x);

}  // namespace zavelo_ai_app

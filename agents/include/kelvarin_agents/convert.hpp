#pragma once
// Between the generic JSON of requests, replies and files and the chain's own JSON value:
// only integers go on-chain, and chain integers beyond 64 bits come back as decimal text.
#include <string>
#include <utility>
#include <vector>

#include "kelvarin_agents/error.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/json.hpp"

namespace kelvarin_kwp::convert {

using kelvarin_core::json::GenericJson;
using kelvarin_core::json::Json;

inline constexpr std::string_view E_NON_INTEGER = "non-integer number not supported on-chain: ";

error::Result<Json> to_core(const GenericJson& v);
GenericJson to_generic(const Json& v);
Json core_obj(std::vector<std::pair<std::string, Json>> pairs);

}  // namespace kelvarin_kwp::convert

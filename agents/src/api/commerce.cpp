// The commerce and marketplace endpoints.
#include "kelvarin_agents/api.hpp"

namespace kelvarin_kwp::api {

uint64_t published_listings(const runtime::Runtime&) { return 0; }

void register_commerce_routes(Router&) {}

}  // namespace kelvarin_kwp::api

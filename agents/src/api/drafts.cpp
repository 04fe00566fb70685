// The contract draft endpoints.
#include "kelvarin_agents/api.hpp"

namespace kelvarin_kwp::api {

void register_developer_routes(Router&) {}

}  // namespace kelvarin_kwp::api

#pragma once
// The built-in TLS trust roots (the public web PKI's server roots), generated at build time.
#include <string_view>

namespace kelvarin_bridge_tools::transport::detail {
extern const std::string_view PUBLIC_ROOTS_PEM;
}

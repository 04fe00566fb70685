#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding required), the cluster's wire form of
// transactions and account data.
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_bridge_tools/hex.hpp"

namespace kelvarin_bridge_tools::base64 {

std::string encode(ByteView bytes);
// Absent for any character outside the alphabet, a length not a multiple of 4, misplaced
// padding, or padding bits that are not zero.
std::optional<Bytes> decode(std::string_view text);

}  // namespace kelvarin_bridge_tools::base64

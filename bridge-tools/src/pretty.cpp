#include "kelvarin_bridge_tools/pretty.hpp"

namespace kelvarin_bridge_tools::pretty {

void write_pretty(std::string& out, const kelvarin_core::json::GenericJson& value, size_t depth) {
    value.write_pretty(out, depth);
}

std::string pretty(const kelvarin_core::json::GenericJson& value) { return value.dump_pretty(); }

}  // namespace kelvarin_bridge_tools::pretty

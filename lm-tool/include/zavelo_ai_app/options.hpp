#pragma once
// The option reader shared by every command: "--name value" pairs, later ones win.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zavelo_ai_app/error.hpp"

namespace zavelo_ai_app {

using OptionMap = std::unordered_map<std::string, std::string>;

inline constexpr std::string_view kUsageLine = "usage: zavelo-ai-app <infer|train-lora|tokenizer-check> [options]";

OptionMap parse_args(const std::vector<std::string>& tail);
std::string get(const OptionMap& map, std::string_view name, std::string_view fallback);

// Unsigned decimal with an optional leading "+"; errors use the tool's fixed number texts.
Result<uint64_t> parse_u64(std::string_view text);
Result<uint16_t> parse_u16(std::string_view text);
Result<double> parse_f64(std::string_view text);

// Runs one command word over its argument tail; returns the process exit status and prints
// errors and the usage line on standard error.
int run(const std::vector<std::string>& argv);
int main(int argc, char** argv);

}  // namespace zavelo_ai_app

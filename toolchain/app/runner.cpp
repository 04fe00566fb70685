// tavro-runner: one call request on standard input, run on the contract VM.
#include <algorithm>
#include <iostream>

#include "kelvarin_core/cli_help.hpp"
#include "json.hpp"
#include "kelvarin_engine/full_vm.hpp"

static constexpr const char* kUsage =
    "usage: tavro-runner < call.json\n"
    "  runs one call request read from standard input on the contract VM and prints its outcome as JSON\n"
    "  (at most 262144 bytes of request); it takes no arguments\n";

namespace {

constexpr size_t MAX_REQUEST_BYTES = 262144;
using kelvarin_core::json::GenericJson;

// Object members in byte order of their keys, recursively, for the printed outcome.
GenericJson sorted(const GenericJson& v) {
    if (const auto* m = v.as_object()) {
        GenericJson::Members out;
        for (const auto& [k, e] : *m) out.emplace_back(k, sorted(e));
        std::ranges::stable_sort(out, [](const auto& a, const auto& b) { return a.first < b.first; });
        return GenericJson(std::move(out));
    }
    if (const auto* a = v.as_array()) {
        GenericJson::Array out;
        for (const auto& e : *a) out.push_back(sorted(e));
        return GenericJson(std::move(out));
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto handled = kelvarin_core::cli_help::check_no_arguments(argc, argv, kUsage)) return *handled;
    std::string input(MAX_REQUEST_BYTES, '\0');
    std::cin.read(input.data(), static_cast<std::streamsize>(input.size()));
    input.resize(static_cast<size_t>(std::cin.gcount()));
    if (std::cin.bad() || !tavro_compiler::json::valid_utf8(input)) {
        std::cerr << "failed to read request\n";
        return 2;
    }
    auto request = GenericJson::parse(input);
    if (!request) {
        std::cerr << "TAVRO native VM: " << request.error() << "\n";
        return 1;
    }
    auto outcome = kelvarin_engine::full_vm::execute(*request);
    if (!outcome) {
        std::cerr << "TAVRO native VM: " << outcome.error().message << "\n";
        return 1;
    }
    std::cout << sorted(*outcome).dump() << "\n";
    return 0;
}

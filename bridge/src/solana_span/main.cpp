// Entry of solana-span.
#include <cstdio>
#include <string>
#include <vector>

#include "solana_span/solana_span.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string out, err;
    const int status = solana_span::main_with(args, out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return status;
}

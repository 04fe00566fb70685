// stark_runner: the first pool's prover-verifier. Reads one request on standard input and
// answers {"valid":true} or {"valid":false} with exit code 0; a request it cannot read is
// reported on standard error with exit code 2, which the chain treats as a refusal.
#include <iostream>
#include <iterator>
#include <string>

#include "kelvarin_stark/runner_v1.hpp"

int main() {
    std::string request((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto verdict = kelvarin_stark::runner_v1::answer(request);
    if (!verdict) {
        std::cerr << "stark_runner: " << verdict.error() << "\n";
        return 2;
    }
    std::cout << (*verdict ? "{\"valid\":true}" : "{\"valid\":false}") << "\n";
    return 0;
}

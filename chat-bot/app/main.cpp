#include <cstdio>
#include <cstdlib>

#include "zavelo_vozudida/startup.hpp"

int main() {
    int status = zavelo_vozudida::main();
    // Monitor threads run for the life of the process; leaving without running static
    // destructors keeps them from touching torn-down objects while the process ends.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

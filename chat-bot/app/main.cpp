#include "zavelo_vozudida/startup.hpp"

int main() { return zavelo_vozudida::main(); }

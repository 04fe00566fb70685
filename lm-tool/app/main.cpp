/*
 * Passes the command line to zavelo_ai_app::main and returns its exit code.
 */
#include "zavelo_ai_app/options.hpp"

int main(int argc, char** argv) { return zavelo_ai_app::main(argc, argv); }

#include <string>
#include <vector>

#include "kelvarin_dashboard/server.hpp"

int main(int argc, char** argv) { return kelvarin_dashboard::run(std::vector<std::string>(argv, argv + argc)); }

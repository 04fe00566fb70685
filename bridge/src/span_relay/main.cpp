// Entry of span-relay.
#include <string>
#include <vector>

#include "span_relay/relay.hpp"

int main(int argc, char** argv) { return span_relay::relay_main(std::vector<std::string>(argv + 1, argv + argc)); }

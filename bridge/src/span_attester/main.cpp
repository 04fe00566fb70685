// Entry of span-attester.
#include "span_attester/attester.hpp"

int main() { return span_attester::attester_main(); }

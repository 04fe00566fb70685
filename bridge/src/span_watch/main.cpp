// Entry of span-watch.
#include <cstdio>

#include "span_watch/span_watch.hpp"

int main(int argc, char** argv) {
    std::string out, err;
    auto transport = std::make_shared<kelvarin_bridge_tools::transport::HttpTransport>(
        kelvarin_bridge_tools::transport::HttpTransport::make());
    const int status = span_watch::run(std::vector<std::string>(argv + 1, argv + argc), transport, out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return status;
}

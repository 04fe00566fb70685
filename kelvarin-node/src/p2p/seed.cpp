// Local seeding: nodes of one network home without bootnodes find each other through files.
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kelvarin_core/utf8.hpp"
#include "kelvarin_node/p2p/plane.hpp"

namespace kelvarin_node::p2p {

namespace {
constexpr auto PASS_GAP = std::chrono::seconds(1);
constexpr auto REDIAL_GAP = std::chrono::seconds(10);

std::string trim_ws(std::string_view v) {
    const char* ws = " \t\n\r\f\v";
    size_t b = v.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(v.substr(b, v.find_last_not_of(ws) - b + 1));
}
}  // namespace

void seed_task(std::filesystem::path seed_dir, std::string name, kelvarin_p2p::node::NodeHandle handle,
               kelvarin_p2p::PeerId local, std::shared_ptr<std::atomic<bool>> stop) {
    const std::string own = name + std::string(SEED_SUFFIX);
    bool seed_written = false;
    std::map<std::string, std::chrono::steady_clock::time_point> recent_dials;
    while (!*stop) {
        std::this_thread::sleep_for(PASS_GAP);
        if (*stop) return;
        if (!seed_written) {
            auto addrs = handle.listen_addrs();
            if (!addrs) continue;
            const kelvarin_p2p::Multiaddr* pick = nullptr;
            std::string text;
            for (const auto& a : *addrs) {
                text = a.to_string();
                if (text.find("/tcp/") != std::string::npos && text.find("p2p-circuit") == std::string::npos) {
                    pick = &a;
                    break;
                }
            }
            if (!pick) continue;
            // Only the seed folder itself: a network home that has gone away is not made again.
            std::error_code ec;
            std::filesystem::create_directory(seed_dir, ec);
            if (ec) continue;
            std::ofstream out(seed_dir / own, std::ios::binary | std::ios::trunc);
            out << text << "/p2p/" << local.to_string();
            out.flush();
            seed_written = bool(out);
            continue;
        }
        std::vector<std::string> connected;
        if (auto peers = handle.peers())
            for (const auto& p : *peers) connected.push_back(p.to_string());
        std::error_code ec;
        std::filesystem::directory_iterator it(seed_dir, ec);
        if (ec) continue;
        for (const auto& entry : it) {
            const std::string fname = kelvarin_core::utf8::lossy(entry.path().filename().string());
            if (fname == own || !fname.ends_with(SEED_SUFFIX)) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            if (!in) continue;
            std::ostringstream ss;
            ss << in.rdbuf();
            const std::string trimmed = trim_ws(ss.str());
            auto addr = kelvarin_p2p::Multiaddr::parse(trimmed);
            if (!addr) continue;
            if (auto split = kelvarin_p2p::config::split_bootnode(*addr);
                split && std::find(connected.begin(), connected.end(), split->first.to_string()) != connected.end())
                continue;
            const auto now = std::chrono::steady_clock::now();
            if (auto r = recent_dials.find(trimmed); r != recent_dials.end() && now - r->second < REDIAL_GAP) continue;
            recent_dials[trimmed] = now;
            (void)handle.dial(*addr);
        }
    }
}

}  // namespace kelvarin_node::p2p

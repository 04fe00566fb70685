#include "kelvarin_p2p/multiaddr.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace kelvarin_p2p {
namespace {

enum class Kind { None, Ip4, Ip6, Port, PeerId, Text };

struct ProtocolInfo {
    std::string_view name;
    Kind kind;
};

constexpr ProtocolInfo PROTOCOLS[] = {
    {"ip4", Kind::Ip4},      {"ip6", Kind::Ip6},          {"tcp", Kind::Port},         {"udp", Kind::Port},
    {"dns", Kind::Text},     {"dns4", Kind::Text},        {"dns6", Kind::Text},        {"dnsaddr", Kind::Text},
    {"p2p", Kind::PeerId},   {"ipfs", Kind::PeerId},      {"onion3", Kind::Text},      {"p2p-circuit", Kind::None},
    {"quic", Kind::None},    {"quic-v1", Kind::None},     {"ws", Kind::None},          {"wss", Kind::None},
    {"tls", Kind::None},     {"noise", Kind::None},       {"webtransport", Kind::None}, {"webrtc-direct", Kind::None},
    {"p2p-webrtc-star", Kind::None}};

const ProtocolInfo* find(std::string_view name) {
    for (const auto& p : PROTOCOLS)
        if (p.name == name) return &p;
    return nullptr;
}

Result<std::string> normalise(const ProtocolInfo& info, std::string_view v) {
    switch (info.kind) {
        case Kind::Ip4: {
            in_addr a{};
            if (inet_pton(AF_INET, std::string(v).c_str(), &a) != 1) return err("invalid IPv4 address");
            char buf[INET_ADDRSTRLEN];
            return std::string(inet_ntop(AF_INET, &a, buf, sizeof buf));
        }
        case Kind::Ip6: {
            in6_addr a{};
            if (inet_pton(AF_INET6, std::string(v).c_str(), &a) != 1) return err("invalid IPv6 address");
            char buf[INET6_ADDRSTRLEN];
            return std::string(inet_ntop(AF_INET6, &a, buf, sizeof buf));
        }
        case Kind::Port: {
            unsigned port = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            if (v.empty() || ec != std::errc() || p != v.data() + v.size() || port > 65535) return err("invalid port");
            return std::to_string(port);
        }
        case Kind::PeerId: {
            auto id = PeerId::parse(v);
            if (!id) return err("invalid peer id: " + id.error().message);
            return id->to_string();
        }
        case Kind::Text:
            if (v.empty()) return err("empty value");
            return std::string(v);
        case Kind::None:
            return std::string();
    }
    return std::string();
}

}  // namespace

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
    std::vector<Protocol> parts;
    if (text.empty()) return Multiaddr();
    if (text.front() != '/') return err("invalid multiaddr");
    size_t pos = 1;
    auto next = [&]() -> std::optional<std::string_view> {
        if (pos > text.size()) return std::nullopt;
        size_t end = text.find('/', pos);
        if (end == std::string_view::npos) end = text.size();
        auto piece = text.substr(pos, end - pos);
        pos = end + 1;
        return piece;
    };
    while (pos <= text.size()) {
        auto name = next();
        if (!name) break;
        if (name->empty()) {
            if (pos > text.size()) break;  // a trailing "/"
            return err("invalid multiaddr");
        }
        const ProtocolInfo* info = find(*name);
        if (!info) return err("unknown protocol string: " + std::string(*name));
        std::string value;
        if (info->kind != Kind::None) {
            auto raw = next();
            if (!raw) return err("invalid multiaddr: " + std::string(*name) + " needs a value");
            auto n = normalise(*info, *raw);
            if (!n) return err("invalid " + std::string(*name) + " value: " + n.error().message);
            value = *n;
        }
        // "ipfs" is the old name of "p2p"; both encode alike.
        parts.push_back(Protocol{info->name == "ipfs" ? "p2p" : std::string(info->name), value});
    }
    return Multiaddr(std::move(parts));
}

std::string Multiaddr::to_string() const {
    std::string out;
    for (const auto& p : parts_) {
        out += "/" + p.name;
        if (!p.value.empty()) out += "/" + p.value;
    }
    return out;
}

bool Multiaddr::has(std::string_view name) const {
    for (const auto& p : parts_)
        if (p.name == name) return true;
    return false;
}

Multiaddr Multiaddr::with(Protocol p) const {
    auto parts = parts_;
    parts.push_back(std::move(p));
    return Multiaddr(std::move(parts));
}

std::optional<PeerId> Multiaddr::trailing_peer() const {
    if (parts_.empty() || parts_.back().name != "p2p") return std::nullopt;
    auto id = PeerId::parse(parts_.back().value);
    if (!id) return std::nullopt;
    return *id;
}

std::optional<TcpTarget> tcp_target(const Multiaddr& addr) {
    const auto& p = addr.parts();
    if (p.size() < 2 || (p[0].name != "ip4" && p[0].name != "ip6") || p[1].name != "tcp") return std::nullopt;
    if (p.size() > 3 || (p.size() == 3 && p[2].name != "p2p")) return std::nullopt;
    TcpTarget t;
    t.host = p[0].value;
    t.v6 = p[0].name == "ip6";
    t.port = uint16_t(std::stoul(p[1].value));
    return t;
}

}  // namespace kelvarin_p2p

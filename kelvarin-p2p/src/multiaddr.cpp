#include "kelvarin_p2p/multiaddr.hpp"

#include "kelvarin_p2p/protobuf.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace kelvarin_p2p {
namespace {

// Tells the parsers what follows a protocol name. None means no value at all, so the next piece is
// already another protocol name; Text is checked only for being non-empty.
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

// The result points into the constant table, so it stays valid for the whole run. Null means the
// name is unknown.
const ProtocolInfo* find(std::string_view name) {
    for (const auto& p : PROTOCOLS)
        if (p.name == name) return &p;
    return nullptr;
}

// Checks a value and rewrites it in one standard spelling, so that equal addresses compare equal
// as text. For example, the IPv6 value "0:0:0:0:0:0:0:1" becomes "::1" and port "0080" becomes
// "80".
Result<std::string> normalise(const ProtocolInfo& info, std::string_view v) {
    switch (info.kind) {
        case Kind::Ip4: {
            in_addr a{};
            // inet_pton needs a terminated string, which a string_view into the middle of the
            // address is not, hence the copy.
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
            // from_chars stops at the first non-digit, so the end pointer must be compared too;
            // otherwise "80x" would pass as 80. Too large a number for unsigned shows up in ec,
            // and 65536 fails the range test.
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

// Empty text gives an empty address, not an error, which matches what to_string prints for one.
Result<Multiaddr> Multiaddr::parse(std::string_view text) {
    std::vector<Protocol> parts;
    if (text.empty()) return Multiaddr();
    if (text.front() != '/') return err("invalid multiaddr");
    size_t pos = 1;
    auto next = [&]() -> std::optional<std::string_view> {
        // After the last piece, pos is one past text.size(), while pos equal to the size still
        // yields one empty piece. So "/tcp" fails as lacking a value, but "/tcp/" passes an empty
        // value on to normalise, which rejects it.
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

// Parts with an empty value print as a bare name, as in "/ws".
std::string Multiaddr::to_string() const {
    std::string out;
    for (const auto& p : parts_) {
        out += "/" + p.name;
        if (!p.value.empty()) out += "/" + p.value;
    }
    return out;
}

// Compares stored names, and parse stores "ipfs" as "p2p", so asking a parsed address for "ipfs"
// gives false.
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

// Looks at the last part only: a peer id followed by "p2p-circuit" is not returned.
std::optional<PeerId> Multiaddr::trailing_peer() const {
    if (parts_.empty() || parts_.back().name != "p2p") return std::nullopt;
    auto id = PeerId::parse(parts_.back().value);
    if (!id) return std::nullopt;
    return *id;
}

// Accepts just a literal IP, then tcp, then optionally a p2p part. DNS names are refused, as are
// addresses with a further layer such as "/ws" after the port.
std::optional<TcpTarget> tcp_target(const Multiaddr& addr) {
    const auto& p = addr.parts();
    if (p.size() < 2 || (p[0].name != "ip4" && p[0].name != "ip6") || p[1].name != "tcp") return std::nullopt;
    if (p.size() > 3 || (p.size() == 3 && p[2].name != "p2p")) return std::nullopt;
    TcpTarget t;
    t.host = p[0].value;
    t.v6 = p[0].name == "ip6";
    // The cast loses nothing for a parsed address, since normalise caps ports at 65535.
    t.port = uint16_t(std::stoul(p[1].value));
    return t;
}

}  // namespace kelvarin_p2p

// ---- Binary form ----

namespace kelvarin_p2p {
namespace {

struct BinaryCode {
    std::string_view name;
    uint64_t code;
};
// Every name here must also be in PROTOCOLS, because the binary methods use the result of find
// without a null check. "p2p" must stay ahead of "ipfs": they share code 421, and decoding takes
// the first match.
constexpr BinaryCode CODES[] = {{"ip4", 4},        {"tcp", 6},          {"udp", 273},   {"dns", 53},
                                {"dns4", 54},      {"dns6", 55},        {"dnsaddr", 56}, {"ip6", 41},
                                {"p2p", 421},      {"ipfs", 421},       {"p2p-circuit", 290}, {"quic", 460},
                                {"quic-v1", 461},  {"ws", 477},         {"wss", 478},   {"tls", 448},
                                {"noise", 454},    {"webtransport", 465}, {"webrtc-direct", 280}};

}  // namespace

std::optional<Bytes> Multiaddr::to_bytes() const {
    Bytes out;
    for (const auto& p : parts_) {
        const BinaryCode* code = nullptr;
        for (const auto& c : CODES)
            if (c.name == p.name) code = &c;
        if (!code) return std::nullopt;
        pb::put_uvarint(out, code->code);
        const auto* info = find(p.name);
        switch (info->kind) {
            case Kind::Ip4: {
                in_addr a{};
                inet_pton(AF_INET, p.value.c_str(), &a);
                // in_addr already holds network byte order, so its bytes are copied as they lie.
                auto* b = reinterpret_cast<const uint8_t*>(&a);
                out.insert(out.end(), b, b + 4);
                break;
            }
            case Kind::Ip6: {
                in6_addr a{};
                inet_pton(AF_INET6, p.value.c_str(), &a);
                auto* b = reinterpret_cast<const uint8_t*>(&a);
                out.insert(out.end(), b, b + 16);
                break;
            }
            case Kind::Port: {
                const unsigned port = unsigned(std::stoul(p.value));
                // High byte first: 4001 is 15 * 256 + 161.
                out.push_back(uint8_t(port >> 8));
                out.push_back(uint8_t(port));
                break;
            }
            case Kind::PeerId: {
                auto id = PeerId::parse(p.value);
                if (!id) return std::nullopt;
                // Peer ids and text vary in size, so a length goes first; the other kinds have a
                // fixed size that the decoder knows.
                pb::put_uvarint(out, id->bytes().size());
                out.insert(out.end(), id->bytes().begin(), id->bytes().end());
                break;
            }
            case Kind::Text:
                pb::put_uvarint(out, p.value.size());
                out.insert(out.end(), p.value.begin(), p.value.end());
                break;
            case Kind::None:
                break;
        }
    }
    return out;
}

// Reads parts until the input is used up, so empty input gives an empty address. Any cut-off or
// unknown part fails the whole parse, since without a known kind the start of the next part cannot
// be found.
Result<Multiaddr> Multiaddr::from_bytes(ByteView in) {
    std::vector<Protocol> parts;
    size_t pos = 0;
    while (pos < in.size()) {
        auto code = pb::get_uvarint(in.subspan(pos));
        if (!code) return err("invalid multiaddr bytes: bad protocol code");
        pos += code->second;
        const BinaryCode* bc = nullptr;
        for (const auto& c : CODES)
            if (c.code == code->first) {
                bc = &c;
                break;
            }
        if (!bc) return err("invalid multiaddr bytes: unknown protocol " + std::to_string(code->first));
        const auto* info = find(bc->name);
        auto take = [&](size_t n) -> std::optional<ByteView> {
            // Comparing against the bytes left, rather than testing pos + n, keeps a huge length
            // from the input from wrapping around.
            if (in.size() - pos < n) return std::nullopt;
            auto v = in.subspan(pos, n);
            pos += n;
            return v;
        };
        auto take_sized = [&]() -> std::optional<ByteView> {
            auto n = pb::get_uvarint(in.subspan(pos));
            if (!n) return std::nullopt;
            pos += n->second;
            return take(size_t(n->first));
        };
        Protocol p{std::string(bc->name), ""};
        switch (info->kind) {
            case Kind::Ip4: {
                auto v = take(4);
                if (!v) return err("invalid multiaddr bytes: short ip4");
                char buf[INET_ADDRSTRLEN];
                p.value = inet_ntop(AF_INET, v->data(), buf, sizeof buf);
                break;
            }
            case Kind::Ip6: {
                auto v = take(16);
                if (!v) return err("invalid multiaddr bytes: short ip6");
                char buf[INET6_ADDRSTRLEN];
                p.value = inet_ntop(AF_INET6, v->data(), buf, sizeof buf);
                break;
            }
            case Kind::Port: {
                auto v = take(2);
                if (!v) return err("invalid multiaddr bytes: short port");
                p.value = std::to_string((unsigned((*v)[0]) << 8) | (*v)[1]);
                break;
            }
            case Kind::PeerId: {
                auto v = take_sized();
                if (!v) return err("invalid multiaddr bytes: short peer id");
                auto id = PeerId::from_bytes(*v);
                if (!id) return err("invalid multiaddr bytes: " + id.error().message);
                p.value = id->to_string();
                break;
            }
            case Kind::Text: {
                auto v = take_sized();
                // An empty text value is refused here as in normalise; to_string would drop it,
                // and the printed address would no longer parse back to the same parts.
                if (!v || v->empty()) return err("invalid multiaddr bytes: bad text value");
                p.value = std::string(as_text(*v));
                break;
            }
            case Kind::None:
                break;
        }
        parts.push_back(std::move(p));
    }
    return Multiaddr(std::move(parts));
}

}  // namespace kelvarin_p2p

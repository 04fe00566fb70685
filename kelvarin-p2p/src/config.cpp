/*
 * Builds the node's settings from environment variables and checks or splits the addresses in
 * them. Config::from_env starts from the defaults, lets a variable that is set overwrite its
 * field, and stops at the first value it cannot read, so the caller gets a whole Config, an error,
 * or an empty optional when the switch is off. The privacy rules are not applied on that path:
 * validate_privacy is a separate call that looks at the bootnodes and the listen list.
 * split_bootnode and quic_dial_bind work on the address lists and keep no state.
 */
#include "kelvarin_p2p/config.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "kelvarin_core/ascii.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/number_text.hpp"
#include "kelvarin_core/utf8.hpp"

namespace kelvarin_p2p::config {
namespace {

constexpr std::string_view E_NOT_32 = "ZAVELO_P2P_GENESIS must be 32 bytes (64 hex chars)";

// An unset variable and one that is not valid UTF-8 both count as unset.
std::optional<std::string> env(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, so the name is
    // copied first.
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr) return std::nullopt;
    std::string v(raw);
    if (!kelvarin_core::utf8::valid(v)) return std::nullopt;
    return v;
}

// The words of the standard unsigned parser's errors.
Result<uint64_t> parse_u64(std::string_view text) {
    auto v = kelvarin_core::number_text::parse_unsigned(text);
    if (!v) return err(v.error());
    return *v;
}

// Explains a decode that has already failed. Odd length is reported before bad characters: "xyz"
// gives the odd-digits message, while "0g" gives an invalid "g" at position 1, counted from zero
// in the trimmed text.
std::string hex_error(std::string_view text) {
    if (text.size() % 2 != 0) return "Odd number of digits";
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return "Invalid character " + debug_quoted(std::string(1, c)) + " at position " + std::to_string(i);
    }
    return "invalid hex";
}

}  // namespace

std::string trim(std::string_view v) { return std::string(kelvarin_core::ascii::trim(v)); }

std::string lower_ascii(std::string_view v) { return kelvarin_core::ascii::lower(v); }

std::string debug_quoted(std::string_view v) {
    std::string out = "\"";
    for (unsigned char c : v) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

// Trims and lowercases before comparing, so " High-Speed " is accepted. The older light spellings
// still work but print a warning with the value as it was given.
Result<Mode> Mode::parse(std::string_view value) {
    const std::string v = lower_ascii(trim(value));
    if (v == "highspeed" || v == "high-speed" || v == "high_speed") return Mode::Highspeed;
    if (v == "privacy") return Mode::Privacy;
    if (v == "light" || v == "privacylight" || v == "privacy-light" || v == "privacy_light") {
        std::fprintf(stderr,
                     "kelvarin-p2p: ZAVELO_P2P_MODE value %s is a deprecated alias; it now selects the (only) privacy "
                     "mode \xE2\x80\x94 use \"privacy\"\n",
                     debug_quoted(value).c_str());
        return Mode::Privacy;
    }
    if (v == "tor")
        return err("Tor privacy mode was removed (owner decision 2026-11-17); use \"privacy\" (Circuit Relay v2 + Dandelion++)");
    return err("unknown ZAVELO_P2P_MODE: " + debug_quoted(v));
}

Config Config::defaults() {
    Config c;
    // Both results are dereferenced at once, so these literals must parse. Port 0 lets the system
    // choose a free port.
    c.listen = {*Multiaddr::parse("/ip4/0.0.0.0/tcp/0"), *Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1")};
    return c;
}

Result<std::optional<Config>> Config::from_env() {
    // env reports a value that is not UTF-8 as unset, so such a switch also reads as "off". A
    // variable that is set but blank matches neither word list and is an error.
    const std::string sw = lower_ascii(trim(env(ENV_P2P).value_or("off")));
    if (sw == "0" || sw == "off" || sw == "false") return std::optional<Config>();
    if (sw != "1" && sw != "on" && sw != "true") return err("unknown ZAVELO_P2P value: " + debug_quoted(sw));
    Config c = defaults();
    if (auto g = env(ENV_GENESIS)) {
        const std::string t = trim(*g);
        auto bytes = kelvarin_core::hex::decode(t);
        if (!bytes) return err("ZAVELO_P2P_GENESIS is not hex: " + hex_error(t));
        // The copy below writes as many bytes as were decoded, so the length is settled first: 64
        // digits give 32 bytes and go on, 62 or 66 digits stop here.
        if (bytes->size() != 32) return err(E_NOT_32);
        std::copy(bytes->begin(), bytes->end(), c.genesis.begin());
    }
    // A listen value that is blank or holds just commas parses to an empty list, and that list
    // replaces the default addresses.
    if (auto l = env(ENV_LISTEN)) {
        auto list = parse_multiaddrs(ENV_LISTEN, *l);
        if (!list) return std::unexpected(list.error());
        c.listen = std::move(*list);
    }
    // A blank value is skipped here and leaves the bootnodes as defaults() set them.
    if (auto b = env(ENV_BOOTNODES); b && !trim(*b).empty()) {
        auto list = parse_multiaddrs(ENV_BOOTNODES, *b);
        if (!list) return std::unexpected(list.error());
        c.bootnodes = std::move(*list);
    }
    if (auto m = env(ENV_MODE)) {
        auto mode = Mode::parse(*m);
        if (!mode) return std::unexpected(mode.error());
        c.mode = *mode;
    }
    if (auto h = env(ENV_HEIGHT)) {
        auto v = parse_u64(trim(*h));
        if (!v) return err("ZAVELO_P2P_HEIGHT is not a number: " + v.error().message);
        c.start_height = *v;
    }
    if (auto d = env(ENV_DANDELION)) {
        const std::string v = lower_ascii(trim(*d));
        if (v == "1" || v == "on" || v == "true")
            c.dandelion = true;
        else if (v == "0" || v == "off" || v == "false")
            c.dandelion = false;
        else
            return err("unknown ZAVELO_P2P_DANDELION value: " + debug_quoted(v));
    }
    return std::optional<Config>(std::move(c));
}

// Stops at the first broken rule, bootnodes before listen addresses. The listen list from
// defaults() does not pass, since it binds TCP and QUIC directly, so privacy mode needs a listen
// list of its own.
Result<void> Config::validate_privacy() const {
    if (bootnodes.empty())
        return err("privacy mode: at least one bootnode (relay) is required; without a relay no connection is possible "
                   "(fail-closed)");
    for (const auto& b : bootnodes) {
        // The parts are searched before the trailing peer id is checked, so an onion address
        // without a peer id is reported as an onion address.
        for (const auto& p : b.parts()) {
            if (p.name == "onion3")
                return err("privacy mode: bootnode " + b.to_string() +
                           " is an onion address; this mode has no Tor transport (fail-closed)");
            if (p.name == "p2p-circuit")
                return err("privacy mode: bootnode " + b.to_string() +
                           " contains /p2p-circuit; a bootnode must be the relay's own address (fail-closed)");
        }
        if (!split_bootnode(b))
            return err("privacy mode: bootnode " + b.to_string() + " must end with /p2p/<relay-peer-id> (fail-closed)");
    }
    for (const auto& l : listen) {
        // The marker must be the whole address: an entry with an IP part in front of /p2p-circuit
        // is refused. An empty listen list passes, as there is nothing to check.
        if (!(l.parts().size() == 1 && l.parts()[0].name == "p2p-circuit"))
            return err("privacy mode: listen address " + l.to_string() +
                       " would bind a direct transport; the only accepted listen entry is the bare /p2p-circuit "
                       "reservation marker (fail-closed)");
    }
    return {};
}

std::optional<std::pair<PeerId, Multiaddr>> split_bootnode(const Multiaddr& addr) {
    auto id = addr.trailing_peer();
    if (!id) return std::nullopt;
    // An address with a trailing peer has at least one part, so end() - 1 is in range.
    std::vector<Protocol> rest(addr.parts().begin(), addr.parts().end() - 1);
    return std::pair{*id, Multiaddr(std::move(rest))};
}

// Reads a comma-separated list, skips blank pieces and fails as a whole on the first bad one. The
// name serves the error text alone.
Result<std::vector<Multiaddr>> parse_multiaddrs(std::string_view name, std::string_view value) {
    std::vector<Multiaddr> out;
    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. For "a,b" start goes 0, 2, 4
    // against a size of 3; for "a," the pass at start 2 sees an empty piece and skips it.
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string_view::npos) end = value.size();
        const std::string piece = trim(value.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        auto a = Multiaddr::parse(piece);
        if (!a)
            return err(std::string(name) + ": invalid multiaddr " + debug_quoted(piece) + ": " + a.error().message);
        out.push_back(std::move(*a));
    }
    return out;
}

// Derives, for IPv4 and IPv6 separately, the local address that outgoing QUIC should bind, from
// the addresses the node listens on. No value for a family means no particular address is asked
// for.
DialBind quic_dial_bind(const std::vector<Multiaddr>& listen) {
    struct Seen {
        std::string ip;
        bool quic;
    };
    std::vector<Seen> v4, v6;
    for (const auto& a : listen) {
        if (a.empty()) continue;
        const auto& first = a.parts()[0];
        if (first.name == "ip4") v4.push_back({first.value, a.has("quic-v1")});
        if (first.name == "ip6") v6.push_back({first.value, a.has("quic-v1")});
    }
    DialBind out;
    // Without this return the loopback flag below would stay true over two empty lists and bind
    // both families to loopback.
    if (v4.empty() && v6.empty()) return out;
    bool loopback = true;
    for (const auto& s : v4) loopback = loopback && s.ip.starts_with("127.");
    for (const auto& s : v6) loopback = loopback && s.ip == "::1";
    auto pick = [](const std::vector<Seen>& seen, std::string_view unspecified) -> std::optional<std::string> {
        for (const auto& s : seen)
            if (s.ip == unspecified) return std::nullopt;
        for (const auto& s : seen)
            if (s.quic) return s.ip;
        return seen.front().ip;
    };
    if (!v4.empty())
        out.v4 = pick(v4, "0.0.0.0");
    else if (loopback)
        out.v4 = "127.0.0.1";
    if (!v6.empty())
        out.v6 = pick(v6, "::");
    else if (loopback)
        out.v6 = "::1";
    return out;
}

}  // namespace kelvarin_p2p::config

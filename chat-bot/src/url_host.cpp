// The host of an http(s) link as a WHATWG URL parser writes it: internationalised names in
// their "xn--" form, IPv4 addresses (in any of the numeric forms the standard accepts) dotted,
// IPv6 addresses compressed in brackets.
#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "text.hpp"
#include "zavelo_vozudida/security.hpp"

namespace zavelo_vozudida::security {
namespace {

std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits are checked before std::stoi, so it cannot throw. A percent sign without two
        // hex digits after it is kept as text: "%41" becomes "A" while "%zz" stays.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One IPv4 part: decimal, 0x hex or leading-zero octal.
std::optional<uint64_t> ipv4_number(std::string_view p) {
    // The prefix chooses the base: "0x7f" is 127, "010" is 8, and a lone "0" stays decimal.
    int base = 10;
    if (p.size() >= 2 && (p.starts_with("0x") || p.starts_with("0X"))) {
        base = 16;
        p.remove_prefix(2);
    } else if (p.size() >= 2 && p[0] == '0') {
        base = 8;
        p.remove_prefix(1);
    }
    // Reached with a bare "0x", which counts as zero.
    if (p.empty()) return 0;
    uint64_t v = 0;
    auto [e, ec] = std::from_chars(p.data(), p.data() + p.size(), v, base);
    // A number too big for 64 bits is returned as the largest value, so the range checks in
    // parse_ipv4 turn it down.
    if (ec == std::errc::result_out_of_range) return ~uint64_t{0};
    // Leftover characters make the part invalid, as in "08", where 8 is no octal digit.
    if (ec != std::errc() || e != p.data() + p.size()) return std::nullopt;
    return v;
}

// Returns at least one part, even for an empty host, so callers may use back() without a check.
// Empty labels are kept: "a." gives "a" and an empty part.
std::vector<std::string_view> labels(std::string_view host) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (true) {
        size_t dot = host.find('.', pos);
        parts.push_back(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return parts;
}

// Decides whether a host has to be read as IPv4. The last label alone counts, after dropping one
// trailing dot, so "example.1" is treated as an address and then rejected by parse_ipv4.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = labels(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    if (last.starts_with("0x") || last.starts_with("0X")) {
        std::string_view h = last.substr(2);
        // An empty rest passes as well, so "0x" is a number here just as it is in ipv4_number.
        return h.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    }
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = labels(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> nums;
    for (auto p : parts) {
        if (p.empty()) return std::nullopt;
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        nums.push_back(*n);
    }
    for (size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    // The last part fills all the bytes the earlier parts leave open. "127.1" has two parts, so
    // the limit is 1 << 24, and 1 plus 127 << 24 gives 127.0.0.1. With four parts the limit is
    // 256.
    uint64_t limit = 1ULL << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return std::nullopt;
    uint64_t ip = nums.back();
    for (size_t i = 0; i + 1 < nums.size(); ++i) ip += nums[i] << (8 * (3 - i));
    return std::to_string((ip >> 24) & 255) + "." + std::to_string((ip >> 16) & 255) + "." +
           std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    UErrorCode err = U_ZERO_ERROR;
    // Opened once and reused by later calls. If opening fails, the pointer stays null and every
    // later call returns no host.
    static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    if (idna == nullptr) return std::nullopt;
    err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    char buf[1024];
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), buf, sizeof buf, &info, &err);
    // A result that does not fit the buffer is treated as a failure and is never cut short.
    if (U_FAILURE(err) || n < 0 || n >= static_cast<int32_t>(sizeof buf)) return std::nullopt;
    // Hyphen placement and DNS lengths are not checked by the URL standard.
    uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                       UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~ignored) != 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// Returns the host in one canonical lower-case form so that callers can compare it directly with
// lists. The scheme must be in lower case, and an empty result means the link has no valid host.
std::optional<std::string> host_of(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https:")) rest = url.substr(6);
    else if (url.starts_with("http:")) rest = url.substr(5);
    else return std::nullopt;
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // A backslash ends the host just as a slash does, which is how browsers read http links.
    size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority, port;
    // Brackets are handled before the search for a port because an IPv6 address contains colons
    // itself.
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // The port is only validated, not returned. An empty one, as in "host:", is accepted.
    if (!port.empty()) {
        if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        unsigned long p = 0;
        auto [e, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        if (ec != std::errc() || p > 65535) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') {
        // The closing bracket was found above, so the host has at least two characters and the
        // subtraction cannot wrap.
        std::string inner(host.substr(1, host.size() - 2));
        in6_addr a{};
        if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return std::nullopt;
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a, buf, sizeof buf);
        return "[" + text::ascii_lower(buf) + "]";
    }
    // Decoding has to precede the conversion to ASCII, so that "%65xample.com" and "example.com"
    // give the same host.
    std::string decoded = percent_decode(host);
    if (!text::valid_utf8(decoded)) return std::nullopt;
    auto ascii = domain_to_ascii(decoded);
    if (!ascii || ascii->empty()) return std::nullopt;
    // Percent decoding can bring in characters that may not stand in a host, such as a slash from
    // "%2F", so the check runs on the converted name.
    for (unsigned char c : *ascii)
        if (c <= 0x20 || c == 0x7F || std::strchr("#%/:<>?@[\\]^|", c) != nullptr) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return text::ascii_lower(*ascii);
}

}  // namespace zavelo_vozudida::security

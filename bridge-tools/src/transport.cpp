// URL parsing, request bytes and response reading of the bridge's HTTP client; the socket and
// TLS side lives in http_transport.cpp.
#include "kelvarin_bridge_tools/transport.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "kelvarin_bridge_tools/text.hpp"
#include "kelvarin_core/utf8.hpp"

namespace kelvarin_bridge_tools::transport {

namespace {

using text::ascii_lower;
using text::is_ascii_space;
using text::trim;

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::optional<size_t> find_crlf(ByteView b, size_t from) {
    for (size_t i = from; i + 1 < b.size(); ++i)
        if (b[i] == '\r' && b[i + 1] == '\n') return i;
    return std::nullopt;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

TextResult<ParsedUrl> parse_url(std::string_view url) {
    ParsedUrl out;
    std::string_view rest;
    if (url.size() >= 7 && url.starts_with("http://")) {
        rest = url.substr(7);
        out.port = 80;
    } else if (url.size() >= 8 && url.starts_with("https://")) {
        rest = url.substr(8);
        out.port = 443;
        out.tls = true;
    } else {
        return std::unexpected(std::string(ERR_SCHEME) + quoted(url));
    }
    const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    const std::string_view tail = rest.substr(end);
    if (tail.empty()) out.path = "/";
    else if (tail.front() == '?') out.path = "/" + std::string(tail);
    else out.path = std::string(tail);

    // User information is never sent anywhere.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string(ERR_IPV6_HOST));
        out.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(std::string(ERR_AUTHORITY));
            const auto port = text::parse_decimal(after.substr(1), 65535, false);
            if (!port) return std::unexpected(std::string(ERR_PORT));
            out.port = static_cast<uint16_t>(*port);
        }
        out.host_header = "[" + out.host + "]";
    } else {
        const size_t colon = authority.rfind(':');
        const std::string_view digits = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
        const bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (numeric) {
            const auto port = text::parse_decimal(digits, 65535, false);
            if (!port) return std::unexpected(std::string(ERR_PORT));
            out.port = static_cast<uint16_t>(*port);
            out.host = std::string(authority.substr(0, colon));
        } else {
            out.host = std::string(authority);
        }
        out.host_header = out.host;
    }
    if (out.host.empty()) return std::unexpected(std::string(ERR_MISSING_HOST));
    return out;
}

Bytes request_bytes(const ParsedUrl& url, ByteView body) {
    const std::string head = "POST " + url.path + " HTTP/1.1\r\nHost: " + url.host_header +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<Bytes> decode_chunked(ByteView bytes) {
    if (bytes.size() < 2) return std::nullopt;
    Bytes out;
    size_t pos = 0;
    for (;;) {
        const auto crlf = find_crlf(bytes, pos);
        if (!crlf) return std::nullopt;
        const std::string line = kelvarin_core::utf8::lossy(text_of(bytes.subspan(pos, *crlf - pos)));
        std::string_view size_text = trim(line);
        if (const size_t semi = size_text.find(';'); semi != std::string_view::npos)
            size_text = trim(size_text.substr(0, semi));
        const auto size = text::parse_hex(size_text, true);
        if (!size) return std::nullopt;
        if (*size == 0) return out;  // trailers and the final line are not needed
        const size_t data = *crlf + 2;
        if (*size > bytes.size() || bytes.size() - data < *size + 2) return std::nullopt;
        out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(data),
                   bytes.begin() + static_cast<ptrdiff_t>(data + *size));
        pos = data + *size + 2;
        if (bytes.size() - pos < 2) return std::nullopt;
    }
}

TextResult<Response> read_response(ByteStream& stream) {
    std::vector<uint8_t> buf(READ_CHUNK);
    Bytes acc;
    size_t head_end = 0;  // index just past the blank line
    size_t searched = 0;
    for (;;) {
        auto n = stream.read(buf.data(), buf.size());
        if (!n) return std::unexpected(std::string(ERR_READ) + n.error());
        if (*n == 0) return std::unexpected(std::string(ERR_CLOSED_EARLY));
        acc.insert(acc.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
        bool found = false;
        if (acc.size() >= 4) {
            // Resume a few bytes back so a terminator split across reads is still seen.
            for (size_t i = searched; i + 4 <= acc.size(); ++i) {
                if (acc[i] == '\r' && acc[i + 1] == '\n' && acc[i + 2] == '\r' && acc[i + 3] == '\n') {
                    head_end = i + 4;
                    found = true;
                    break;
                }
            }
            searched = acc.size() - 3;
        }
        if (found) break;
        if (acc.size() > MAX_HEADER_BYTES) return std::unexpected(std::string(ERR_HEADERS_OVERSIZED));
    }

    const std::string head = kelvarin_core::utf8::lossy(text_of(ByteView(acc).first(head_end)));
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < head.size();) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        lines.emplace_back(std::string_view(head).substr(pos, e - pos));
        pos = e + 2;
    }
    const std::string_view first = lines.empty() ? std::string_view{} : lines.front();
    Response response;
    {
        std::vector<std::string_view> fields;
        for (size_t i = 0; i < first.size();) {
            while (i < first.size() && is_ascii_space(first[i])) ++i;
            size_t j = i;
            while (j < first.size() && !is_ascii_space(first[j])) ++j;
            if (j > i) fields.push_back(first.substr(i, j - i));
            i = j;
        }
        const auto status = fields.size() >= 2 ? text::parse_decimal(fields[1], 65535, false) : std::nullopt;
        if (!status) return std::unexpected(std::string(ERR_STATUS_LINE) + quoted(first));
        response.status = static_cast<uint16_t>(*status);
    }
    std::optional<uint64_t> length;
    bool chunked = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = ascii_lower(trim(lines[i].substr(0, colon)));
        const std::string_view value = trim(lines[i].substr(colon + 1));
        if (name == "content-length") length = text::parse_decimal(value, UINT64_MAX, false);
        else if (name == "transfer-encoding" && ascii_lower(value).find("chunked") != std::string::npos) chunked = true;
    }

    Bytes body(acc.begin() + static_cast<ptrdiff_t>(head_end), acc.end());
    auto complete = [&] {
        if (length) return body.size() >= *length;
        if (chunked) return decode_chunked(body).has_value();
        return false;
    };
    if (length && body.size() > *length) body.resize(*length);
    while (!complete()) {
        auto n = stream.read(buf.data(), buf.size());
        if (!n) return std::unexpected(std::string(ERR_READ) + n.error());
        if (*n == 0) break;  // a short body ends at the close; chunked bodies are judged below
        body.insert(body.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
        if (body.size() > MAX_BODY_BYTES) return std::unexpected(std::string(ERR_BODY_LARGE));
        if (length && body.size() > *length) body.resize(*length);
    }
    if (chunked) {
        auto decoded = decode_chunked(body);
        if (!decoded) return std::unexpected(std::string(ERR_CHUNKED));
        body = std::move(*decoded);
    }
    response.body = std::move(body);
    return response;
}

}  // namespace kelvarin_bridge_tools::transport

#pragma once
// One plain HTTP/1.1 exchange over a fresh TCP connection, read until the server closes it.
// The bridge relay client and the model server client share it; each words its own failures.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace kelvarin_dashboard::rawhttp {

struct Endpoint {
    std::string host;  // an IPv4 literal
    uint16_t port = 80;
};

enum class UrlError { Scheme, Port, Addr };
// "http://host[:port][/...]": the path plays no part; host names are not resolved.
std::expected<Endpoint, UrlError> parse_url(std::string_view url);

enum class Stage { Connect, Write, Read };
struct IoError {
    Stage stage;
    std::string text;  // the operating system's words
};
// Connects (5 s), writes `request` in one piece and reads to the end; writing and reading together
// must end within `io_timeout_sec`, however slowly the server sends. The answer's bytes, decoded
// lossily as UTF-8. A `max_bytes` above 0 makes a longer answer a read failure.
std::expected<std::string, IoError> exchange(const Endpoint& to, std::string_view request, int io_timeout_sec,
                                             size_t max_bytes = 0);

struct Answer {
    uint16_t status = 0;
    std::string body;
};
// Splits at the first blank line; the status is the head's second word (0 when unreadable).
std::expected<Answer, std::monostate> split_answer(const std::string& text);
// A status code an HTTP answer can carry (100 to 599).
inline bool valid_status(uint16_t status) { return status >= 100 && status <= 599; }

// Unsigned 16-bit decimal with an optional leading '+'.
std::expected<uint16_t, std::monostate> parse_port(std::string_view text);

}  // namespace kelvarin_dashboard::rawhttp

#pragma once
// The gateway's own HTTP/1.1 server connection. Text read from the wire is kept as raw
// bytes: a Latin-1 character is exactly one byte, so no conversion is needed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavelo_public_proxy::httpd {

inline constexpr std::size_t kBufferSize = 64 * 1024;
inline constexpr std::size_t kMaxLine = 65536;
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::string_view kServerHeader = "zavelo-public ";

using Header = std::pair<std::string, std::string>;

struct Headers {
  std::vector<Header> items;
  // First value whose name matches without regard to ASCII case.
  std::optional<std::string> get(std::string_view name) const;
  std::optional<std::string> get_str(std::string_view name) const { return get(name); }
};

Headers parse_header_lines(const std::vector<std::string>& lines);

// Buffered reader over a socket; read errors count as the end of input.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(kBufferSize) {}
  // A reader whose first bytes are `preread`, then the socket's.
  Reader(int fd, std::string preread);
  // Up to and including the first line feed, at most max bytes.
  std::string read_line(std::size_t max);
  // Reads until n bytes arrived or the input ends.
  std::string read_up_to(std::size_t n);
  // Some bytes (at most max); empty at the end of input.
  std::string read_some(std::size_t max);
  bool failed() const { return failed_; }
  bool eof() const { return eof_; }

 private:
  bool fill();
  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
  bool failed_ = false, eof_ = false;
};

struct Request {
  std::string method;
  std::string path;
  Headers headers;
  bool http09 = false;
  bool close = true;
  std::string version;
};

class Conn;

class Routing {
 public:
  virtual ~Routing() = default;
  virtual bool get(Conn& conn, const Request& request, bool head) = 0;
  virtual bool post(Conn& conn, const Request& request) = 0;
  virtual bool refuse(Conn& conn, const Request& request, unsigned status, std::string_view message, bool head) = 0;
};

bool is_space_byte(unsigned char c);

// Reading one request head (request line to blank line, both included): Ok with the request,
// End when the connection ends without an answer, Error with the complete answer to send first.
struct HeadResult {
  enum class Kind { Ok, End, Error } kind = Kind::End;
  std::string answer;
};
HeadResult parse_head(std::string_view head, Request& out, std::string_view site);
// The complete error page answer for `request` (status line to body), as the server sends it.
std::string error_answer(const Request& request, unsigned status, std::string_view message, std::string_view explain);
// One line of the request log on standard error.
void log_line(std::string_view site, std::string_view method, std::string_view path, std::string_view text);

class Conn {
 public:
  // Serves one request read ahead by the connection core: the body comes from `preread`, the
  // socket stays the core's.
  Conn(int fd, std::string peer, std::string_view site, std::string preread);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Answers one parsed request; true when the connection may carry another.
  bool serve_one(Routing& router, const Request& request);
  bool send(const Request& request, unsigned status, std::string_view body, std::string_view content_type,
            const std::vector<Header>& headers, bool head);
  bool send_file(const Request& request, unsigned status, const std::string& path, std::string_view content_type,
                 const std::vector<Header>& headers, bool head);
  bool send_error(const Request& request, unsigned status, std::string_view message, std::string_view explain);
  std::optional<std::string> read_body(std::size_t n);
  void log_request(const Request& request, unsigned status);
  void log_line(std::string_view method, std::string_view path, std::string_view text);

  const std::string& peer() const { return peer_; }
  std::string_view site() const { return site_; }

 private:
  bool status_line(unsigned status, std::string_view reason);
  bool write(std::string_view bytes);
  bool flush();

  int fd_;
  std::string peer_;
  std::string_view site_;
  Reader reader_;
  std::string out_;
  bool write_failed_ = false;
  bool close_ = false;
};

}  // namespace zavelo_public_proxy::httpd

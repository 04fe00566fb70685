/*
 * Reads HTTP/1.x and 0.9 requests from a socket it does not own and writes answers, files and
 * error pages back. parse_head turns the raw head into a Request, Conn::serve_one passes that to a
 * Routing object by method, and the router answers through Conn's send functions, which fill one
 * output buffer that flush empties. Mind the two senses of bool: write and flush return true on
 * success, but send, send_file and send_error return true when the connection must stop. Receive
 * and send failures are remembered, so the socket call is not tried again.
 */
#include "zavelo_public_proxy/httpd.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "zavelo_public_proxy/pyutil.hpp"

namespace zavelo_public_proxy::httpd {

namespace {

constexpr std::string_view kErrorTemplate =
    "<!DOCTYPE HTML>\n"
    "<html lang=\"en\">\n"
    "    <head>\n"
    "        <meta charset=\"utf-8\">\n"
    "        <title>Error response</title>\n"
    "    </head>\n"
    "    <body>\n"
    "        <h1>Error response</h1>\n"
    "        <p>Error code: %CODE%</p>\n"
    "        <p>Message: %MESSAGE%.</p>\n"
    "        <p>Error code explanation: %CODE% - %EXPLAIN%.</p>\n"
    "    </body>\n"
    "</html>\n";

std::mutex g_log_mutex;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string lowered(std::string s) {
  for (char& c : s) c = lower(c);
  return s;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Resuming after the inserted text keeps the loop finite even if the replacement contains the
    // marker it replaces.
    at += to.size();
  }
}

std::int64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Version word "HTTP/major.minor" with one to ten digits in each part, each fitting 32 bits.
bool parse_version(std::string_view word, unsigned long& major, unsigned long& minor) {
  if (word.size() <= 4 || word.substr(0, 5) != "HTTP/") return false;
  std::string_view rest = word.substr(5);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view a = rest.substr(0, dot), b = rest.substr(dot + 1);
  if (b.find('.') != std::string_view::npos) return false;
  auto num = [](std::string_view p, unsigned long& out) {
    // Ten digits keep v below 10^10, so the 64-bit sum cannot overflow. The check after the loop
    // still refuses 4294967296, which has ten digits but needs 33 bits.
    if (p.empty() || p.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + unsigned(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    out = static_cast<unsigned long>(v);
    return true;
  };
  return num(a, major) && num(b, minor);
}

}  // namespace

// The same bytes that Python's str.split takes as whitespace in Latin-1 text. The parameter is
// unsigned because 0x85 and 0xA0 would be negative in a signed char and miss their comparisons.
bool is_space_byte(unsigned char c) {
  return c == '\t' || c == '\n' || c == 0x0B || c == 0x0C || c == '\r' || (c >= 0x1C && c <= 0x1F) || c == ' ' ||
         c == 0x85 || c == 0xA0;
}

// Names match without regard to ASCII case, and the first match wins, so later values of a
// repeated header are not seen.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : items)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Keeps headers in arrival order, duplicates included. A blank line or the first line without a
// colon ends the parsing; headers gathered before it are kept and the rest is dropped.
Headers parse_header_lines(const std::vector<std::string>& lines) {
  Headers h;
  for (std::string line : lines) {
    if (line.empty()) break;
    if (line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    // A leading space or tab continues the previous value, joined by a newline with the blank
    // kept: "X: a" then " b" gives "a", newline, " b". With no header before it, the line is
    // skipped.
    if (line[0] == ' ' || line[0] == '\t') {
      if (!h.items.empty()) {
        h.items.back().second += '\n';
        h.items.back().second += line;
      }
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) break;
    std::string value = line.substr(colon + 1);
    std::size_t k = 0;
    while (k < value.size() && (value[k] == ' ' || value[k] == '\t')) ++k;
    h.items.emplace_back(line.substr(0, colon), value.substr(k));
  }
  return h;
}

// The buffer is sized to hold all of preread, so the copy cannot overrun it. Those bytes are
// handed out before the socket is read.
Reader::Reader(int fd, std::string preread) : fd_(fd), buf_(std::max(kBufferSize, preread.size())) {
  std::copy(preread.begin(), preread.end(), buf_.begin());
  end_ = preread.size();
}

// Overwrites the buffer, so call it only when start_ has reached end_, or unread bytes are lost.
// After end of stream or an error it returns false without another recv.
bool Reader::fill() {
  if (failed_ || eof_) return false;
  start_ = 0;
  end_ = 0;
  while (true) {
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n > 0) { end_ = std::size_t(n); return true; }
    if (n == 0) { eof_ = true; return false; }
    if (errno == EINTR) continue;
    failed_ = true;
    return false;
  }
}

// Returns the line with its newline, or what was read so far if the stream ends or fails. A longer
// line comes in pieces: with max 5, "abcdefg" yields "abcde" first, then "fg" and its newline.
std::string Reader::read_line(std::size_t max) {
  std::string line;
  while (line.size() < max) {
    if (start_ == end_ && !fill()) break;
    std::size_t room = max - line.size();
    std::size_t avail = end_ - start_;
    std::size_t take = avail < room ? avail : room;
    const char* p = buf_.data() + start_;
    const void* nl = std::memchr(p, '\n', take);
    if (nl) {
      std::size_t n = std::size_t(static_cast<const char*>(nl) - p) + 1;
      line.append(p, n);
      start_ += n;
      return line;
    }
    line.append(p, take);
    start_ += take;
  }
  return line;
}

std::string Reader::read_up_to(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (start_ == end_ && !fill()) break;
    std::size_t take = std::min(end_ - start_, n - out.size());
    out.append(buf_.data() + start_, take);
    start_ += take;
  }
  return out;
}

std::string Reader::read_some(std::size_t max) {
  if (start_ == end_ && !fill()) return {};
  std::size_t take = std::min(end_ - start_, max);
  std::string out(buf_.data() + start_, take);
  start_ += take;
  return out;
}

Conn::Conn(int fd, std::string peer, std::string_view site, std::string preread)
    : fd_(fd), peer_(std::move(peer)), site_(site), reader_(fd, std::move(preread)) {}

Conn::~Conn() {
  flush();  // the socket itself stays the connection core's
}

// Bytes gather until the buffer reaches kBufferSize. Below that, true means queued and not sent,
// so an answer has to end with flush.
bool Conn::write(std::string_view bytes) {
  out_.append(bytes);
  if (out_.size() >= kBufferSize) return flush();
  return !write_failed_;
}

bool Conn::flush() {
  std::size_t off = 0;
  while (off < out_.size() && !write_failed_) {
    // With MSG_NOSIGNAL a closed peer shows up as an EPIPE error; otherwise SIGPIPE would by
    // default end the process. A partial send advances off and the loop sends the rest.
    ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
    if (n > 0) { off += std::size_t(n); continue; }
    if (n < 0 && errno == EINTR) continue;
    write_failed_ = true;
  }
  out_.clear();
  return !write_failed_;
}

void log_line(std::string_view site, std::string_view method, std::string_view path, std::string_view text) {
  // The query string is cut off, so its parameters stay out of the log.
  std::string_view p = path.substr(0, path.find('?'));
  if (p.size() > 120) p = p.substr(0, 120);
  std::string line = "[" + std::string(site) + "] " + std::string(method) + " " + std::string(p) + " " +
                     std::string(text) + "\n";
  // The line is built beforehand and written under the lock, so lines from different threads do
  // not mix.
  std::lock_guard lock(g_log_mutex);
  std::cerr << line << std::flush;
}

void Conn::log_line(std::string_view method, std::string_view path, std::string_view text) {
  httpd::log_line(site_, method, path, text);
}

void Conn::log_request(const Request& request, unsigned status) {
  log_line(request.method, request.path, std::to_string(status));
}

bool Conn::status_line(unsigned status, std::string_view reason) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  head += "Server: " + std::string(kServerHeader) + "\r\n";
  head += "Date: " + pyutil::http_date(now_seconds()) + "\r\n";
  return write(head);
}

bool Conn::send(const Request& request, unsigned status, std::string_view body, std::string_view content_type,
                const std::vector<Header>& headers, bool head) {
  log_request(request, status);
  auto phrase = pyutil::reason_phrase(status);
  if (!phrase) return true;
  if (!request.http09) {
    status_line(status, *phrase);
    std::string h = "Content-Type: " + std::string(content_type) + "\r\n";
    h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    h += "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";
    for (const auto& [n, v] : headers) h += n + ": " + v + "\r\n";
    h += "\r\n";
    write(h);
  }
  if (!head) write(body);
  return !flush();
}

bool Conn::send_file(const Request& request, unsigned status, const std::string& path, std::string_view content_type,
                     const std::vector<Header>& headers, bool head) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return true;
  log_request(request, status);
  auto phrase = pyutil::reason_phrase(status);
  if (!phrase) return true;
  if (!request.http09) {
    status_line(status, *phrase);
    std::string h = "Content-Type: " + std::string(content_type) + "\r\n";
    h += "Content-Length: " + std::to_string(st.st_size) + "\r\n";
    h += "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";
    for (const auto& [n, v] : headers) h += n + ": " + v + "\r\n";
    h += "\r\n";
    write(h);
  }
  if (!head) {
    // The headers leave before the file is opened, so a later failure can no longer become an
    // error page. Returning true then ends the connection, because the promised Content-Length
    // will not be met.
    if (!flush()) return true;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    std::vector<char> chunk(kBufferSize);
    bool failed = false;
    while (true) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) { failed = true; break; }
      if (n == 0) break;
      if (!write(std::string_view(chunk.data(), std::size_t(n)))) { failed = true; break; }
    }
    ::close(fd);
    if (failed) { flush(); return true; }
  }
  return !flush();
}

// Needs no connection, so parse_head can use it as well as send_error. The page length is taken
// after the markers are filled, since escaping changes the size.
std::string error_answer(const Request& request, unsigned status, std::string_view message, std::string_view explain) {
  std::string page(kErrorTemplate);
  replace_all(page, "%CODE%", std::to_string(status));
  replace_all(page, "%MESSAGE%", pyutil::html_escape(message));
  replace_all(page, "%EXPLAIN%", pyutil::html_escape(explain));
  std::string out;
  if (!request.http09) {
    out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(message) + "\r\n";
    out += "Server: " + std::string(kServerHeader) + "\r\n";
    out += "Date: " + pyutil::http_date(now_seconds()) + "\r\n";
    out += "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\n\r\n";
  }
  if (request.method != "HEAD") out += page;
  return out;
}

bool Conn::send_error(const Request& request, unsigned status, std::string_view message, std::string_view explain) {
  // The answer announces Connection: close, so this flag makes serve_one end the connection even
  // when sending succeeds.
  close_ = true;
  log_line(request.method, request.path, message);
  log_request(request, status);
  write(error_answer(request, status, message, explain));
  return !flush();
}

// Only a receive error gives nullopt. If the stream ends early, the body comes back shorter than
// n.
std::optional<std::string> Conn::read_body(std::size_t n) {
  std::string body = reader_.read_up_to(n);
  if (reader_.failed()) return std::nullopt;
  return body;
}

// Fills req step by step, so an early return can leave it half set. An unusable request line
// returns with no kind assigned and no answer; an overlong header line or too many of them gives
// Error with a finished 431 answer.
HeadResult parse_head(std::string_view head, Request& req, std::string_view site) {
  HeadResult result;
  std::size_t at = 0;
  auto next_line = [&]() {
    const std::size_t nl = head.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? head.size() : nl + 1;
    std::string line(head.substr(at, end - at));
    at = end;
    return line;
  };
  std::string raw = next_line();
  if (raw.empty() || raw.size() > kMaxLine) return result;
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < raw.size()) {
    while (i < raw.size() && is_space_byte(static_cast<unsigned char>(raw[i]))) ++i;
    std::size_t j = i;
    while (j < raw.size() && !is_space_byte(static_cast<unsigned char>(raw[j]))) ++j;
    if (j > i) words.push_back(raw.substr(i, j - i));
    i = j;
  }
  if (words.empty()) return result;
  // HTTP/1.0 with closing is the starting point. A third word of HTTP/1.1 turns closing off,
  // HTTP/0.5 leaves it on, and a major of 2 or more is refused.
  req.version = "HTTP/1.0";
  req.close = true;
  if (words.size() >= 3) {
    unsigned long major = 0, minor = 0;
    if (!parse_version(words.back(), major, minor)) return result;
    if (major >= 2) return result;
    if (major == 1 && minor >= 1) req.close = false;
    req.version = words.back();
  }
  if (words.size() != 2 && words.size() != 3) return result;
  req.method = words[0];
  req.path = words[1];
  // Two words mean HTTP/0.9, which knows GET alone; http09 later makes the answers leave out
  // status line and headers.
  if (words.size() == 2) {
    if (req.method != "GET") return result;
    req.version = "HTTP/0.9";
    req.http09 = true;
    req.close = true;
  }
  // Only the leading run of slashes is folded: //host//x becomes /host//x. In a URL reference, two
  // leading slashes would introduce a host name.
  if (req.path.size() > 1 && req.path.starts_with("//")) {
    std::size_t k = 0;
    while (k < req.path.size() && req.path[k] == '/') ++k;
    req.path = "/" + req.path.substr(k);
  }
  std::vector<std::string> lines;
  std::string fault, explain;
  while (true) {
    std::string line = next_line();
    if (line.size() > kMaxLine) {
      fault = "Line too long";
      explain = "got more than 65536 bytes when reading header line";
      break;
    }
    lines.push_back(line);
    // The blank line that ends the head counts too, because it is stored before this test.
    if (lines.size() > kMaxHeaderLines) {
      fault = "Too many headers";
      explain = "got more than 100 headers";
      break;
    }
    if (line == "\n" || line == "\r\n" || line.empty()) break;
  }
  req.headers = parse_header_lines(lines);
  if (!fault.empty()) {
    log_line(site, req.method, req.path, fault);
    log_line(site, req.method, req.path, "431");
    result.kind = HeadResult::Kind::Error;
    result.answer = error_answer(req, 431, fault, explain);
    return result;
  }
  // This overrides the version's default, so HTTP/1.0 with keep-alive stays open. The whole value
  // must match: "keep-alive, upgrade" changes nothing.
  if (auto c = req.headers.get("Connection")) {
    std::string v = lowered(*c);
    if (v == "close") req.close = true;
    else if (v == "keep-alive") req.close = false;
  }
  result.kind = HeadResult::Kind::Ok;
  return result;
}

// Returns true when the connection can take another request. Methods are compared
// case-sensitively, so "get" ends in the 501 answer.
bool Conn::serve_one(Routing& router, const Request& req) {
  bool stop;
  const std::string& m = req.method;
  if (m == "GET") stop = router.get(*this, req, false);
  else if (m == "HEAD") stop = router.get(*this, req, true);
  else if (m == "POST") stop = router.post(*this, req);
  else if (m == "PUT" || m == "PATCH" || m == "TRACE" || m == "DELETE" || m == "OPTIONS" || m == "CONNECT")
    stop = router.refuse(*this, req, 405, "method not allowed on the public site", false);
  else
    stop = send_error(req, 501, "Unsupported method (" + pyutil::py_repr(pyutil::latin1_to_utf8(m)) + ")",
                      "Server does not support this operation");
  // Must come before the return test, because flushing may set write_failed_.
  flush();
  return !(stop || req.close || close_ || write_failed_);
}

}  // namespace zavelo_public_proxy::httpd

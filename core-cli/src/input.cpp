// Reading the request: standard input or the file named by --input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelvarin_core_cli/cli.hpp"

namespace kelvarin_core_cli {
namespace {

// Reads the descriptor to its end; the system's error text on failure.
Result<std::string> read_all(int fd) {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return kelvarin_core::err(std::strerror(errno));
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

Result<Json> read_stdin_json() {
    auto text = read_all(STDIN_FILENO);
    if (!text) return kelvarin_core::err(std::string(E_READ_STDIN) + text.error().message);
    return Json::parse(*text);
}

Result<Json> read_input(const Args& args) {
    size_t at = 0;
    while (at < args.size() && args[at] != OPT_INPUT) ++at;
    // Every mode takes its request from standard input when no file is named.
    if (at == args.size()) return read_stdin_json();
    if (at + 1 == args.size()) return kelvarin_core::err(E_INPUT_NEEDS_PATH);
    const std::string& path = args[at + 1];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kelvarin_core::err(std::string(E_READ_INPUT) + path + ": " + std::strerror(errno));
    auto text = read_all(fd);
    ::close(fd);
    if (!text) return kelvarin_core::err(std::string(E_READ_INPUT) + path + ": " + text.error().message);
    return Json::parse(*text);
}

}  // namespace kelvarin_core_cli

#include "kelvarin_bridge_tools/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelvarin_core/store/atomic_file.hpp"

namespace kelvarin_bridge_tools::files {

TextResult<std::string> read_file(const std::string& path) {
    auto data = kelvarin_core::store::read_whole_file(path);
    if (!data) return std::unexpected(std::string(std::strerror(data.error())));
    return std::move(*data);
}

bool write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t off = 0; ok && off < data.size();) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else off += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) {
        // The rename is durable only once the directory is synced (a book that forgets an answered
        // change after a power cut undercounts its caps). The new file is in place either way, so
        // a failing directory sync still counts as written: what readers see is the new file.
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return true;
    }
    ::unlink(tmp.c_str());
    return false;
}

TextResult<Key> random_seed() {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    Key seed{};
    size_t got = 0;
    while (got < seed.size()) {
        const ssize_t n = ::read(fd, seed.data() + got, seed.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = n < 0 ? std::strerror(errno) : "unexpected end of file";
            ::close(fd);
            return std::unexpected(why);
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return seed;
}

}  // namespace kelvarin_bridge_tools::files

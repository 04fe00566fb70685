// The data directory's owner lock: flock on a file inside it, so that a second daemon (or a
// crashed one's leftover) is told apart without trusting a pid file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kelvarin_agents/store.hpp"

namespace kelvarin_kwp::store {

Result<DataDirLock> DataDirLock::acquire(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return error::fail(KwpError::io("create data directory " + data_dir.string() + ": " + ec.message()));
    const fs::path path = data_dir / LOCK_FILE;
    // O_CREAT on an existing file changes neither its content nor its times.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return error::fail(KwpError::io("open lock file " + path.string() + ": " + std::strerror(errno)));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK)
            return error::fail(KwpError::denied("data directory " + data_dir.string() + " is in use: lock file " +
                                                path.string() + " is held by another process"));
        return error::fail(KwpError::io("lock " + path.string() + ": " + std::strerror(e)));
    }
    return DataDirLock(fd);
}

DataDirLock::~DataDirLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace kelvarin_kwp::store

/*
 * Reads whole files, maps files for reading and writes files by way of a temporary name. On
 * failure each of the three returns an Error with the file action and path as its message and the
 * system's text for an errno value beneath it. A MappedFile owns its mapping and unmaps it when
 * destroyed, so views into it must not outlive it.
 */
#include "zavelo_ai_app/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavelo_ai_app {

namespace {
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }
}  // namespace

Result<std::string> read_text_file(const std::string& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Error{"read " + path, {os_error(errno ? errno : ENOENT)}});
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(Error{"read " + path, {os_error(errno ? errno : EIO)}});
    return ss.str();
}

Result<MappedFile> MappedFile::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error{"read " + path, {os_error(errno)}});
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(Error{"read " + path, {os_error(err)}});
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* data = nullptr;
    // mmap refuses a length of 0, so an empty file keeps a null pointer, which the destructor
    // skips.
    if (size > 0) {
        data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            int err = errno;
            ::close(fd);
            return std::unexpected(Error{"read " + path, {os_error(err)}});
        }
    }
    ::close(fd);  // the mapping stays valid without the descriptor
    return MappedFile(data, size);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

Status write_file_atomic(const std::string& path, std::string_view bytes) {
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return std::unexpected(Error{"write " + path, {os_error(errno)}});
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The call comes before && ok, so flush, sync and close run even after a failed write.
    ok = std::fflush(f) == 0 && ok;
    ok = ::fsync(::fileno(f)) == 0 && ok;
    int err = errno;
    ok = std::fclose(f) == 0 && ok;
    // rename replaces the target in one step, and the temporary file lies in the same directory,
    // so readers see the old file or the complete new one.
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        if (ok) err = errno;
        std::remove(tmp.c_str());
        return std::unexpected(Error{"write " + path, {os_error(err)}});
    }
    return {};
}

}  // namespace zavelo_ai_app

// Whole-file replacement through a synced temporary file and one rename.
#include "kelvarin_core/store/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "kelvarin_core/counters.hpp"
#include "store/file_util.hpp"

namespace kelvarin_core::store {

namespace {

constexpr std::string_view MSG_CANNOT_CREATE = "cannot create ";
constexpr std::string_view MSG_NO_TEMP_NAME = "cannot allocate temp file";
constexpr std::string_view MSG_TEMP_CREATE_FAILED = "cannot create temp file: ";
constexpr std::string_view MSG_MODE_FAILED = "cannot set file mode: ";
constexpr std::string_view MSG_WRITE_FAILED = "write failed: ";
constexpr std::string_view MSG_FSYNC_FAILED = "fsync failed: ";
constexpr std::string_view MSG_RENAME_FAILED = "rename failed: ";
constexpr std::string_view MSG_OPEN_FAILED = "cannot open for writing: ";

constexpr mode_t MODE_PRIVATE = 0600;
constexpr mode_t MODE_PUBLIC = 0644;
// A public file starts as 0666 less the umask and is then set to 0644.
constexpr mode_t MODE_CREATE_PUBLIC = 0666;

std::unexpected<Reject> system_failure(std::string_view prefix, int error) {
    return std::unexpected(Reject(std::string(prefix) + std::strerror(error)));
}

// The temporary file until it has been renamed: closed and removed on every early return.
class TempFile {
public:
    TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Closes the descriptor, reporting the error a delayed write may surface only here.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }
    void mark_renamed() { renamed_ = true; }

private:
    int fd_;
    std::filesystem::path path_;
    bool renamed_ = false;
};

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(size_t(n));
    }
    return 0;
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

void sync_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

namespace detail {

Result<void> ensure_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(Reject(std::string(MSG_CANNOT_CREATE) + dir.string() + ": " + ec.message()));
    return {};
}

}  // namespace detail

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string bytes;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0) break;
        bytes.append(buf, size_t(n));
    }
    ::close(fd);
    return bytes;
}

Result<void> save_bytes_atomic(const std::filesystem::path& path, std::string_view bytes, bool private_file) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (auto made = detail::ensure_directory(dir); !made) return std::unexpected(made.error());

    // A private file is created with its final mode so that its content is never readable by others,
    // not even between the create and the mode change.
    const mode_t final_mode = private_file ? MODE_PRIVATE : MODE_PUBLIC;
    const mode_t create_mode = private_file ? MODE_PRIVATE : MODE_CREATE_PUBLIC;
    const std::string stem = "." + std::string(TEMP_FILE_PREFIX) + std::to_string(::getpid()) + "-";
    int fd = -1;
    std::filesystem::path temp_path;
    for (int n = 0; n < TEMP_FILE_ATTEMPTS && fd < 0; ++n) {
        temp_path = dir / (stem + std::to_string(n));
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd < 0 && errno != EEXIST) return system_failure(MSG_TEMP_CREATE_FAILED, errno);
    }
    if (fd < 0) return err(MSG_NO_TEMP_NAME);
    TempFile temp(fd, temp_path);

    // A file whose mode cannot be set is not written: a private file must never end up wider.
    if (::fchmod(temp.fd(), final_mode) != 0) return system_failure(MSG_MODE_FAILED, errno);
    if (int e = write_all(temp.fd(), bytes)) return system_failure(MSG_WRITE_FAILED, e);
    counters::add_durable_syncs(2);  // the file's and its directory's
    if (::fsync(temp.fd()) != 0) return system_failure(MSG_FSYNC_FAILED, errno);
    if (int e = temp.close()) return system_failure(MSG_WRITE_FAILED, e);
    if (::rename(temp.path().c_str(), path.c_str()) != 0) return system_failure(MSG_RENAME_FAILED, errno);
    temp.mark_renamed();
    sync_directory(dir);
    return {};
}

Result<InPlaceWrite> write_at_durably(const std::filesystem::path& path, uint64_t expected_size, uint64_t offset,
                                      std::string_view bytes, bool sync) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return InPlaceWrite{false, 0};
        return system_failure(MSG_OPEN_FAILED, errno);
    }
    const FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return system_failure(MSG_OPEN_FAILED, errno);
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) != expected_size) return InPlaceWrite{false, uint64_t(st.st_size)};
    uint64_t at = offset;
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), off_t(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(MSG_WRITE_FAILED, errno);
        }
        bytes.remove_prefix(size_t(n));
        at += uint64_t(n);
    }
    if (sync) {
        counters::add_durable_syncs();
        if (::fdatasync(fd) != 0) return system_failure(MSG_FSYNC_FAILED, errno);
    }
    return InPlaceWrite{true, std::max(expected_size, at)};
}

Result<uint64_t> append_durably(const std::filesystem::path& path, std::string_view bytes, bool truncate, bool sync) {
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd = ::open(path.c_str(), flags, MODE_PUBLIC);
    if (fd < 0) return system_failure(MSG_OPEN_FAILED, errno);
    const FdCloser closer{fd};
    if (int e = write_all(fd, bytes)) return system_failure(MSG_WRITE_FAILED, e);
    if (sync) {
        counters::add_durable_syncs();
        if (::fdatasync(fd) != 0) return system_failure(MSG_FSYNC_FAILED, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return system_failure(MSG_WRITE_FAILED, errno);
    return uint64_t(st.st_size);
}

Result<void> save_json_atomic(const std::filesystem::path& path, const json::Json& value, bool private_file) {
    return save_bytes_atomic(path, value.canonical(), private_file);
}

}  // namespace kelvarin_core::store

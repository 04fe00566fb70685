#pragma once
// Failures of the tool: a message and the chain of causes under it ("read <path>" over the
// system's error). The entry point prints the message, then "Caused by:" and the causes.
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zavelo_ai_app {

struct Error {
    std::string message;
    std::vector<std::string> causes;

    // Puts a context line over this error: the old message becomes the first cause.
    Error context(std::string line) && {
        causes.insert(causes.begin(), std::move(message));
        message = std::move(line);
        return std::move(*this);
    }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message), {}}); }

// printf-style formatting into a string.
template <class... Args>
std::string strf(const char* format, Args... args) {
    int n = std::snprintf(nullptr, 0, format, args...);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::snprintf(out.data(), out.size() + 1, format, args...);
    return out;
}

namespace detail {
template <class T>
std::string fmt_arg(const T& v, int precision) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        return precision >= 0 ? strf("%.*f", precision, static_cast<double>(v)) : strf("%g", static_cast<double>(v));
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else {
        return std::string(std::string_view(v));
    }
}
inline void fmt_into(std::string& out, std::string_view pattern) { out += pattern; }
template <class T, class... Rest>
void fmt_into(std::string& out, std::string_view pattern, const T& first, const Rest&... rest) {
    size_t open = pattern.find('{');
    size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    if (close == std::string_view::npos) {
        out += pattern;
        return;
    }
    out += pattern.substr(0, open);
    std::string_view spec = pattern.substr(open + 1, close - open - 1);
    int precision = -1;
    if (spec.starts_with(":.")) precision = std::stoi(std::string(spec.substr(2)));
    out += fmt_arg(first, precision);
    fmt_into(out, pattern.substr(close + 1), rest...);
}
}  // namespace detail

// "{}" placeholders filled in order; "{:.N}" or "{:.Nf}" gives a float N decimals.
template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
    std::string out;
    detail::fmt_into(out, pattern, args...);
    return out;
}

// Reads a whole file; failures carry "read <path>" over the system's error text.
Result<std::string> read_text_file(const std::string& path);
// A file mapped read-only into memory for the life of the object (model files are large and
// are only read while their weights are built).
class MappedFile {
public:
    static Result<MappedFile> open(const std::string& path);
    MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    ~MappedFile();
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    MappedFile(void* data, size_t size) : data_(data), size_(size) {}
    void* data_;
    size_t size_;
};

// Writes a file through a temporary sibling and a rename, so readers never see half a file.
Status write_file_atomic(const std::string& path, std::string_view bytes);

}  // namespace zavelo_ai_app

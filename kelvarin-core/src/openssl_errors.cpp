#include "kelvarin_core/openssl_errors.hpp"

#include <openssl/err.h>

namespace kelvarin_core {

std::string take_openssl_errors(std::string_view fallback) {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? std::string(fallback) : out;
}

}  // namespace kelvarin_core

#pragma once
// The text of OpenSSL's per-thread error queue, for TLS and crypto failures.
#include <string>
#include <string_view>

namespace kelvarin_core {

// Drains the calling thread's OpenSSL error queue into one "; "-joined text; `fallback` when the
// queue was empty.
std::string take_openssl_errors(std::string_view fallback);

}  // namespace kelvarin_core

#include "kelvarin_node/http/guard.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvarin_node::guard {
namespace {

// Rate buckets are swept once the table holds this many addresses. A bucket that has refilled
// to its capacity behaves exactly like a missing one, so dropping it changes no answer.
constexpr size_t kBucketSweepFloor = 4096;

const char* env_raw(std::string_view name) { return std::getenv(std::string(name).c_str()); }

bool ascii_ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// Decimal float syntax: sign, digits with at most one point, optional exponent; or the words
// inf, infinity and nan in any case. No blanks and no hexadecimal form.
bool is_float_syntax(std::string_view t) {
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    if (ascii_ieq(t, "inf") || ascii_ieq(t, "infinity") || ascii_ieq(t, "nan")) return true;
    size_t i = 0, digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == t.size();
}

double floor_float(double v, double floor) { return std::isnan(v) ? floor : std::max(v, floor); }

}  // namespace

int64_t env_int(std::string_view name, int64_t fallback) {
    const char* raw = env_raw(name);
    if (raw == nullptr) return fallback;
    std::string_view t(raw);
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fallback;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(raw, &end, 10);
    if (errno == ERANGE || end != raw + t.size()) return fallback;
    return v;
}

double env_float(std::string_view name, double fallback) {
    const char* raw = env_raw(name);
    if (raw == nullptr || !is_float_syntax(raw)) return fallback;
    // Overflow to infinity is a value here, as in the standard decimal reading.
    return std::strtod(raw, nullptr);
}

RequestGuard::RequestGuard(GuardSettings settings) : s_(settings), sweep_at_(kBucketSweepFloor) {}

RequestGuard RequestGuard::from_env() {
    GuardSettings s;
    const char* sw = env_raw(kEnvGuard);
    s.enabled = !(sw != nullptr && std::string_view(sw) == "0");
    s.rate_per_sec = floor_float(env_float(kEnvRatePerSec, 300.0), 0.0);
    s.burst = floor_float(env_float(kEnvRateBurst, 600.0), 1.0);
    s.max_conn_per_ip = std::max<int64_t>(env_int(kEnvMaxConnPerIp, 32), 1);
    s.max_message_bytes = std::max<int64_t>(env_int(kEnvMaxMessageBytes, 16000000), 1);
    s.max_depth = std::max<int64_t>(env_int(kEnvMaxDepth, 64), 8);
    s.idle_timeout_sec = floor_float(env_float(kEnvIdleTimeoutSec, 8.0), 1.0);
    return RequestGuard(s);
}

bool RequestGuard::acquire_conn(const std::string& address) {
    if (!s_.enabled) return true;
    std::lock_guard lock(conns_mu_);
    auto it = conns_.find(address);
    int64_t n = it == conns_.end() ? 0 : it->second;
    if (n >= s_.max_conn_per_ip) return false;
    if (it == conns_.end())
        conns_.emplace(address, 1);
    else
        it->second = n + 1;
    return true;
}

void RequestGuard::release_conn(const std::string& address) {
    if (!s_.enabled) return;
    std::lock_guard lock(conns_mu_);
    auto it = conns_.find(address);
    if (it == conns_.end()) return;
    if (it->second >= 2)
        --it->second;
    else
        conns_.erase(it);
}

kelvarin_core::Result<void> RequestGuard::check_request(const std::string& address) {
    return check_request_at(address, Clock::now());
}

kelvarin_core::Result<void> RequestGuard::check_request_at(const std::string& address, Clock::time_point now) {
    if (!s_.enabled) return {};
    std::lock_guard lock(buckets_mu_);
    if (buckets_.size() >= sweep_at_) sweep_full_buckets(now);
    auto [it, fresh] = buckets_.try_emplace(address, Bucket{s_.burst, now});
    Bucket& b = it->second;
    double elapsed = now > b.last ? std::chrono::duration<double>(now - b.last).count() : 0.0;
    double tokens = std::min(b.tokens + elapsed * s_.rate_per_sec, s_.burst);
    b.last = now;
    if (tokens < 1.0) {
        b.tokens = tokens;
        return kelvarin_core::err(kRateLimited);
    }
    b.tokens = tokens - 1.0;
    return {};
}

void RequestGuard::sweep_full_buckets(Clock::time_point now) {
    std::erase_if(buckets_, [&](const auto& entry) {
        const Bucket& b = entry.second;
        double elapsed = now > b.last ? std::chrono::duration<double>(now - b.last).count() : 0.0;
        return b.tokens + elapsed * s_.rate_per_sec >= s_.burst;
    });
    // Addresses still draining stay; the next sweep waits until the table has doubled so a
    // crowd of busy addresses does not make every request pay for a full scan.
    sweep_at_ = std::max(kBucketSweepFloor, buckets_.size() * 2);
}

kelvarin_core::Result<void> RequestGuard::check_payload(std::string_view body) const {
    if (!s_.enabled) return {};
    if (body.size() > static_cast<uint64_t>(s_.max_message_bytes)) return kelvarin_core::err(kBodyTooLarge);
    int64_t depth = 0;
    const char* p = body.data();
    const char* const end = p + body.size();
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            // A string's contents are skipped with memchr (bodies are mostly long hex strings): its
            // end is the first quote that no backslash escapes. Every byte is scanned a bounded
            // number of times, however many escapes a string holds.
            const char* quote = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
            for (;;) {
                if (quote && quote < p) quote = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
                const char* stop = quote ? quote : end;
                const char* slash = static_cast<const char*>(std::memchr(p, '\\', size_t(stop - p)));
                if (!slash) {
                    if (!quote) return {};  // the body ends inside the string
                    p = quote + 1;
                    break;
                }
                if (end - slash <= 2) return {};  // the body ends at the escape
                p = slash + 2;                     // the backslash and the character it escapes
            }
        } else if (c == '[' || c == '{') {
            if (++depth > s_.max_depth) return kelvarin_core::err(kNestingTooDeep);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return {};
}

size_t RequestGuard::bucket_count() const {
    std::lock_guard lock(buckets_mu_);
    return buckets_.size();
}

size_t RequestGuard::conn_entry_count() const {
    std::lock_guard lock(conns_mu_);
    return conns_.size();
}

}  // namespace kelvarin_node::guard

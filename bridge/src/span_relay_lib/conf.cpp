// Settings from the environment, the emergency switch, clock and the shared constants.
#include "kelvarin_span_relay/conf.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/chain_state.hpp"
#include "kelvarin_bridge_tools/files.hpp"
#include "kelvarin_bridge_tools/text.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/utf8.hpp"

namespace kelvarin_span_relay {

namespace kb = kelvarin_bridge_tools;

namespace {

// Gathers the bridge services' settings and the small helpers they share for numbers, dates and
// hex text. A Conf is built in steps: from_env fills it from the environment or the defaults,
// read_home replaces the genesis and transaction format if the devnet home has a network file, and
// check_genesis judges what these two have left, so it comes last. stopped asks the file system at
// each call, which lets the switch take effect while a service runs.
std::string home_dir_join(std::string_view leaf) {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/" + std::string(leaf);
}

}  // namespace

// The fallback is used when the variable is unset or not valid UTF-8. A variable set to nothing
// counts as set and is returned as it is.
std::string env_or(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (!v || !kelvarin_core::utf8::valid(v)) return std::string(fallback);
    return v;
}

// Takes one optional sign and then digits only, so "-12" parses, while "+", "1x" and text with
// spaces give no value.
std::optional<i128> parse_i128(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate negatively so that the most negative value fits.
    constexpr i128 MIN = static_cast<i128>(static_cast<unsigned __int128>(1) << 127);
    i128 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tested before the multiplication, which must not overflow. MIN ends in the digit 8: with
        // v at MIN / 10 a further 8 gives the bound MIN / 10 and passes, while a 9 raises the
        // bound by one and is refused.
        if (v < (MIN + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        // 2^127 without a minus sign does not fit, and negating MIN would overflow.
        if (v == MIN) return std::nullopt;
        v = -v;
    }
    return v;
}

// Text that is not a number is treated like an unset variable, without a message: a cap written as
// "1_000" leaves the default in force.
i128 env_i128(const char* name, i128 fallback) {
    const char* v = std::getenv(name);
    if (!v || !kelvarin_core::utf8::valid(v)) return fallback;
    return parse_i128(v).value_or(fallback);
}

std::string i128_text(i128 v) { return kelvarin_core::json::int_to_string(v); }

// Exact from INT64_MIN to UINT64_MAX. Non-negative values are held unsigned and negative ones
// signed, so code that reads such a value has to look for both types.
Json i128_json(i128 v) {
    if (v >= 0 && v <= static_cast<i128>(UINT64_MAX)) return Json(static_cast<uint64_t>(v));
    if (v < 0 && v >= INT64_MIN) return Json(static_cast<int64_t>(v));
    // Only a cap set beyond 64 bits gets here; it is shown approximately.
    return Json(static_cast<double>(v));
}

Conf Conf::from_env() {
    Conf c;
    c.home = env_or("ZAVELO_HOME", home_dir_join("zavelo-devnet"));
    c.bridge_dir = env_or("BRIDGE_DIR", home_dir_join("zavelo-bridge"));
    c.explorer_url = env_or("EXPLORER_URL", DEFAULT_EXPLORER_URL);
    c.dashboard_url = env_or("DASHBOARD_URL", DEFAULT_DASHBOARD_URL);
    c.solana_rpc_url = env_or("SOLANA_RPC_URL", SOLANA_DEVNET_RPC);
    c.attester_url = env_or("ATTESTER_URL", DEFAULT_ATTESTER_URL);
    c.per_tx_cap = env_i128("BRIDGE_PER_TX_CAP", DEFAULT_PER_TX_CAP);
    c.daily_cap = env_i128("BRIDGE_DAILY_CAP", DEFAULT_DAILY_CAP);
    c.genesis = env_or("BRIDGE_RESIDENT_GENESIS", RESIDENT_GENESIS);
    c.wrapped_mint = env_or("BRIDGE_WRAPPED_MINT", WRAPPED_MINT);
    // submit_internal uses the v2 builder only if this equals TX_FORMAT_SLIM_V2. A network file in
    // the home overrides the variable.
    c.tx_format = env_or("BRIDGE_TX_FORMAT", "");
    return c;
}

// Without a network file this succeeds and the values from the environment stay. The genesis is
// set before the format is judged, so after an error the Conf may be half updated and should not
// be used.
std::expected<void, std::string> Conf::read_home() {
    const std::string path = home + "/" + std::string(NETWORK_FILE);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    auto text = kb::files::read_file(path);
    if (!text) return std::unexpected("cannot read " + path + ": " + text.error());
    auto doc = Json::parse(*text);
    if (!doc || !doc->is_object()) return std::unexpected(path + " is not a devnet network file");
    const Json* hash = doc->get("genesis_hash");
    if (!hash || !hash->is_string() || !is_hex64(*hash->as_string()))
        return std::unexpected(path + " has no genesis_hash");
    // Kept in lower case because verify_intent and verified_chain_lock compare the genesis as
    // plain text. The environment variable is compared as typed, so it has to be in lower case to
    // match.
    const std::string home_genesis = kb::text::ascii_lower(*hash->as_string());
    // Set by hand and different from the home's: the operator means another chain than this home.
    if (const char* set = std::getenv("BRIDGE_RESIDENT_GENESIS"); set && *set && home_genesis != set)
        return std::unexpected("BRIDGE_RESIDENT_GENESIS " + std::string(set) + " is not the genesis " + home_genesis +
                               " of the devnet home " + home);
    genesis = home_genesis;
    const Json* format = doc->get("tx_format");
    if (!format || format->is_null()) {
        tx_format = std::string(TX_FORMAT_V1);
    } else if (format->is_string() && *format->as_string() == TX_FORMAT_SLIM_V2) {
        tx_format = std::string(TX_FORMAT_SLIM_V2);
    } else {
        return std::unexpected("the devnet home " + home + " uses the transaction format " + format->dump() +
                               ", which the bridge cannot sign (it signs v1 and slim-v2)");
    }
    return {};
}

std::expected<void, std::string> Conf::check_genesis() const {
    // 64 zeros have the form of a hash and would pass is_hex64, so they need a test of their own.
    if (genesis == std::string(64, '0') || !is_hex64(genesis))
        return std::unexpected("no resident genesis: set ZAVELO_HOME to the devnet home (its " + std::string(NETWORK_FILE) +
                               " names the genesis) or BRIDGE_RESIDENT_GENESIS to the chain's genesis hash");
    return {};
}

// Only the presence of the path counts, not its content.
bool Conf::stopped() const {
    struct stat st{};
    return ::stat((bridge_dir + "/" + std::string(STOP_FILE)).c_str(), &st) == 0;
}

// A clock set before 1970 gives 0, where a plain cast would give a huge number.
uint64_t now_unix() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::string civil_date(uint64_t unix_seconds) {
    // Days since 1970-01-01 to a proleptic Gregorian date, counted in 400-year eras from 0000-03-01.
    const int64_t z = static_cast<int64_t>(unix_seconds / 86400) + 719468;
    // An era is 400 years or 146097 days. For 951782400 seconds the day count is 11016 and z is
    // 730484, which gives era 4 and doe 146096, the last day of that era.
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365: 146096 - 100 + 4 - 1 is 145999, which gives
    // year 399. Without the last term it would be 146000 and give year 400, which an era does not
    // have.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Years start in March here, so the leap day comes last and one formula serves all month
    // lengths. In the example doy is 365, which gives mp 11, day 29 and month 2.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the March year before, so 1999 becomes 2000 and the
    // example ends as 2000-02-29.
    if (m <= 2) ++y;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                  static_cast<long long>(d));
    return buf;
}

std::string today_utc() { return civil_date(now_unix()); }

bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Decoded once, at the first call, and kept; the language makes this initialisation safe when
// several threads call at the same time.
kb::Key program_id() {
    static const kb::Key key = [] {
        auto k = kb::base58::b58decode_pubkey(BRIDGE_PROGRAM_ID);
        if (!k) kb::fatal("bridge program id is valid base58");
        return *k;
    }();
    return key;
}

std::string gateway_evm_address() { return kb::chain_state::solana_gateway_evm_address(); }

// Passes the same fields in the same order as verify_intent, so it rebuilds the payload whose
// signature was checked there. The amount of a record made there is at least 1 and fits the cast.
kb::solana::IntentPayload IntentRec::coordinator_payload() const {
    return kb::solana::intent_payload(genesis, lock_id, static_cast<uint64_t>(amount), owner, dest_address, dest_mint);
}

}  // namespace kelvarin_span_relay
